# What makes a cross-built program a proper Windows program: the application
# manifest, the icon (drawn from packaging/varnow.svg at build time, 16 to
# 256 pixels) and a version resource from project(); and a release binary
# stripped of its debug information, which stays beside it in NAME.EXE.debug
# (found by debuggers through the binary's debug link).
find_program(CDF_ICOTOOL icotool REQUIRED)
mark_as_advanced(CDF_ICOTOOL)

set(CDF_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest)
set(CDF_ICON ${PROJECT_BINARY_DIR}/packaging/windows/varnow.ico)

cdf_draw_icon(cdf_icon_pngs ${PROJECT_BINARY_DIR}/packaging/windows/varnow-@SIZE@.png
  16 20 24 32 40 48 64 256)
# Every image is kept as PNG inside the icon, which Windows reads since
# Vista: a quarter of the size of bitmaps.
set(cdf_icon_inputs "")
foreach(png IN LISTS cdf_icon_pngs)
  list(APPEND cdf_icon_inputs -r ${png})
endforeach()
add_custom_command(OUTPUT ${CDF_ICON}
  COMMAND ${CDF_ICOTOOL} -c -o ${CDF_ICON} ${cdf_icon_inputs}
  DEPENDS ${cdf_icon_pngs} VERBATIM)
add_custom_target(cdf_windows_icon DEPENDS ${CDF_ICON})

# Gives `target` the manifest, the icon and the version resource, described
# as `description`, and strips it after each link.
function(cdf_windows_program target description)
  get_target_property(output_name ${target} OUTPUT_NAME)
  get_target_property(suffix ${target} SUFFIX)
  set(CDF_NAME ${output_name})
  set(CDF_FILE_NAME ${output_name}${suffix})
  set(CDF_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_program.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${CDF_ICON};${CDF_MANIFEST}")
  add_dependencies(${target} cdf_windows_icon)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}>
            $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug
            $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# Gives a test program the programs' manifest alone, so that it runs under
# the same code page as they do.
function(cdf_windows_test_manifest target)
  set(rc ${PROJECT_BINARY_DIR}/packaging/windows/test_manifest.rc)
  if(NOT EXISTS ${rc})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/test_manifest.rc.in ${rc} @ONLY)
  endif()
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${CDF_MANIFEST})
endfunction()
