#pragma once

// The name of a table case as GoogleTest shows it: the case's name field, with every
// character that is not a letter or digit made '_'.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace lumbrel
{

template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = info.param.name;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

} // namespace lumbrel
