# Runs the page tests: installs the pinned Node packages when node_modules is missing or
# differs from package-lock.json (scripts/run-tests.sh does this before the tests lose the
# network), then runs every *.test.js with Node's test runner, one file at a time.
#
# Expects NODE, NPM and PAGE_TEST_DIR; TEST_FILES, when given, are the test files to run
# instead (the remote page's browser tests use the page tests' packages this way).

execute_process(
    COMMAND "${NODE}" "${PAGE_TEST_DIR}/check-install.js"
    RESULT_VARIABLE stale)
if(NOT stale EQUAL 0)
    message(STATUS "page tests: npm ci in ${PAGE_TEST_DIR}")
    execute_process(
        COMMAND "${NPM}" ci --no-audit --no-fund
        WORKING_DIRECTORY "${PAGE_TEST_DIR}"
        RESULT_VARIABLE npm_result)
    if(NOT npm_result EQUAL 0)
        message(FATAL_ERROR "npm ci failed (${npm_result}); run scripts/run-tests.sh, or `npm ci --prefix tests/page` with a network")
    endif()
endif()

execute_process(
    COMMAND "${NODE}" --test --test-concurrency=1 ${TEST_FILES}
    WORKING_DIRECTORY "${PAGE_TEST_DIR}"
    RESULT_VARIABLE test_result)
if(NOT test_result EQUAL 0)
    message(FATAL_ERROR "page tests failed (${test_result})")
endif()
