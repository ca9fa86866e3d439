# Every test has a time limit, so that a test that hangs fails by name in
# minutes instead of running on to CTest's own default of 1,500 s.
#
# The rule: VELKARIN_TEST_TIMEOUT (seconds) for every test, unless the test
# sets a TIMEOUT of its own, with a one-line comment saying why it needs it.
# A directory that adds tests calls velkarin_test_timeouts() once, anywhere
# in it; tests discovered by GoogleTest take the limit through their
# PROPERTIES. The test presets' execution.timeout is the same default, for
# a test that was missed.
#
# Each test also gets VELKARIN_TEST_TIMEOUT in its environment, set to its
# own limit: the Python suites (tests/support/commands.py) stop each command
# a little before it, so that a command that hangs is failed by name, with
# what it had printed, rather than the whole suite being killed unheard.

# Our slowest tests under the default take under 10 s on this project's
# machines, and a hang shows at once to anyone waiting on two minutes.
set(VELKARIN_TEST_TIMEOUT 120)

# Gives each test of the calling directory that has no TIMEOUT the default
# one, once the directory has been read to its end.
function(velkarin_test_timeouts)
  cmake_language(DEFER CALL _velkarin_apply_test_timeouts)
endfunction()

function(_velkarin_apply_test_timeouts)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set(timeout ${VELKARIN_TEST_TIMEOUT})
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endif()
    set_property(TEST ${test} APPEND PROPERTY
      ENVIRONMENT_MODIFICATION "VELKARIN_TEST_TIMEOUT=set:${timeout}")
  endforeach()
endfunction()
