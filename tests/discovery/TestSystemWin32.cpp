// TestSystem.h on Windows.

#include "tests/discovery/TestSystem.h"

#include <winsock2.h> // first: it brings windows.h in the order Winsock needs

#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <thread>

namespace lumbrel
{

namespace
{

// Makes two calls: the first, with no buffer, gives the number of UTF-16 units, and the second
// fills a string of that size. Empty text gives an empty string.
std::wstring toWide(const std::string& text)
{
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

/// One argument of a command line, quoted so that the child's C runtime splits it back
/// into exactly this text (backslashes double only before a quote).
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// Takes the handle by reference and nulls it, so that a later closeHandle on the same member, as
// in the destructor, does nothing.
void closeHandle(HANDLE& handle)
{
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = nullptr;
}

} // namespace

bool inPrivateLoopbackNamespace()
{
    // Starts with 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses stores the size it needs
    // in size, so the next attempt resizes to it. After four attempts, or on any other error, the
    // answer is false.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> storage;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt)
    {
        storage.resize(size);
        status = GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
    }
    if (status != NO_ERROR)
        return false;
    bool loopbackReady = false;
    bool otherUp = false;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
         adapter != nullptr; adapter = adapter->Next)
    {
        // Adapters that are not operationally up are skipped, matching the IFF_UP test of the
        // POSIX version.
        if (adapter->OperStatus != IfOperStatusUp)
            continue;
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            loopbackReady = loopbackReady || (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
        else
            otherUp = true;
    }
    return loopbackReady && !otherUp;
}

struct ChildProcess::Native
{
    HANDLE process = nullptr;
    HANDLE toChild = nullptr;
    HANDLE fromChild = nullptr;
    bool reaped = false;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
    : native(std::make_unique<Native>())
{
    // The child's ends of the pipes are inherited; this process's ends are not.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    // CreatePipe gives the read end first. The child reads childIn, and this process writes
    // toChild.
    if (!CreatePipe(&childIn, &native->toChild, &inheritable, 0))
        return;
    if (!CreatePipe(&native->fromChild, &childOut, &inheritable, 0))
    {
        closeHandle(childIn);
        closeHandle(native->toChild);
        return;
    }
    // This process's ends must not reach the child. A child holding a copy of toChild would keep
    // its own input open and never see its end.
    SetHandleInformation(native->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(native->fromChild, HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine;
    for (const auto& argument : argv)
        commandLine += (commandLine.empty() ? L"" : L" ") + quoted(toWide(argument));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // bInheritHandles is TRUE so that childIn and childOut, the only inheritable handles made
    // here, pass to the child.
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info))
    {
        native->process = info.hProcess;
        // Only the process handle is kept; the thread handle is closed at once.
        CloseHandle(info.hThread);
    }
    // Closed whether or not the process started. Once the child exits, no write end of the output
    // pipe is left, and PeekNamedPipe fails.
    closeHandle(childIn);
    closeHandle(childOut);
}

ChildProcess::~ChildProcess()
{
    closeHandle(native->toChild);
    if (native->process != nullptr && !native->reaped)
    {
        // 137 is what the POSIX wait gives for a child killed by SIGKILL (128 + 9), so both
        // systems report the same code.
        TerminateProcess(native->process, 137);
        WaitForSingleObject(native->process, INFINITE);
    }
    closeHandle(native->process);
    closeHandle(native->fromChild);
}

bool ChildProcess::started() const
{
    return native->process != nullptr;
}

int ChildProcess::readSome(char* buffer, int capacity, int timeoutMs)
{
    // An anonymous pipe cannot be waited on: it is looked at every few milliseconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        DWORD available = 0;
        // PeekNamedPipe reports how many bytes wait in the pipe without taking them.
        if (!PeekNamedPipe(native->fromChild, nullptr, 0, nullptr, &available, nullptr))
            return -1; // the child closed its end
        if (available > 0)
        {
            DWORD got = 0;
            if (!ReadFile(native->fromChild, buffer,
                          std::min(available, static_cast<DWORD>(capacity)), &got, nullptr))
                return -1;
            return static_cast<int>(got);
        }
        if (Clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::send(const std::string& line)
{
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(native->toChild, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int ChildProcess::wait(Clock::duration timeout)
{
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // A negative time-out is clamped to 0, which checks once without waiting. A time-out or a
    // failed wait gives -1, with reaped left false.
    if (WaitForSingleObject(native->process, static_cast<DWORD>(std::max<long long>(
                                                 milliseconds, 0))) != WAIT_OBJECT_0)
        return -1;
    DWORD status = 0;
    // After killHard or the destructor's TerminateProcess, this code is 137.
    GetExitCodeProcess(native->process, &status);
    native->reaped = true;
    return static_cast<int>(status);
}

void ChildProcess::killHard()
{
    TerminateProcess(native->process, 137);
    WaitForSingleObject(native->process, INFINITE);
    native->reaped = true;
}

} // namespace lumbrel
