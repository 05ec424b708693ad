# The program's icon, packaging/varnow.svg, drawn as PNG pictures by
# rsvg-convert at build time, for each place that needs pictures of it: the
# Windows icon, the Qt resources of the Linux program and the hicolor theme.

# Draws the icon at each size of the list after `pattern`, SIZE by SIZE
# pixels, into the file that `pattern` names with @SIZE@ for the size (its
# folder made as needed), and sets `out_var` to the files, in the order of
# the sizes. Only a build that draws the icon needs rsvg-convert.
function(cdf_draw_icon out_var pattern)
  find_program(CDF_RSVG_CONVERT rsvg-convert REQUIRED)
  mark_as_advanced(CDF_RSVG_CONVERT)
  set(svg ${PROJECT_SOURCE_DIR}/packaging/varnow.svg)
  set(pngs "")
  foreach(size IN LISTS ARGN)
    string(REPLACE "@SIZE@" "${size}" png "${pattern}")
    get_filename_component(folder ${png} DIRECTORY)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CDF_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg}
      DEPENDS ${svg} VERBATIM)
    list(APPEND pngs ${png})
  endforeach()
  set(${out_var} ${pngs} PARENT_SCOPE)
endfunction()
