# Read by ctest after the discovered tests of main_tests are added.
#
# The gesture table acts out taps and double taps through real processes
# (Hyprland's stand-in, the bound kivo commands, the daemon), and Kivo judges
# them by the instants it receives them: a tap is a release within 1 s of its
# press, a double tap a press within 400 ms of a tap. Sharing the cores with
# other tests (a browser, a sanitizer build's daemons) stretches those spans
# past the windows, and the row then tests a hold the table never meant. They
# run alone.
foreach(test IN LISTS main_tests_TESTS)
  # The history-lock table ends each row with a double tap.
  if(test MATCHES "^Table/Gestures\\." OR test MATCHES "^Table/Actions\\.")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
