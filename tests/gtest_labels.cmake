# Run by ctest once the tests of a GoogleTest program are known (see
# cdf_discover_tests in CMakeLists.txt): labels each test by its name.
# cdf_tests names the variable that lists the program's tests, cdf_labels
# holds the labels of every test, cdf_slow and cdf_root the patterns of the
# slow tests and of those that need root.
set(cdf_unmatched ${cdf_slow} ${cdf_root})
foreach(cdf_test IN LISTS ${cdf_tests})
  set(cdf_speed quick)
  foreach(cdf_pattern IN LISTS cdf_slow)
    if(cdf_test MATCHES "${cdf_pattern}")
      set(cdf_speed slow)
      list(REMOVE_ITEM cdf_unmatched "${cdf_pattern}")
    endif()
  endforeach()
  set(cdf_test_labels ${cdf_speed} ${cdf_labels})
  foreach(cdf_pattern IN LISTS cdf_root)
    if(cdf_test MATCHES "${cdf_pattern}")
      list(APPEND cdf_test_labels root)
      list(REMOVE_ITEM cdf_unmatched "${cdf_pattern}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES cdf_test_labels)
  set_tests_properties("${cdf_test}" PROPERTIES LABELS "${cdf_test_labels}")
endforeach()
# A pattern that no test matches is one whose test was renamed.
if(${cdf_tests} AND cdf_unmatched)
  message(WARNING "${cdf_tests}: no test matches ${cdf_unmatched}")
endif()
