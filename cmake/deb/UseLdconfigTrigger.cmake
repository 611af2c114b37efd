# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS).
#
# The library package refreshes the loader cache through the ldconfig trigger
# (the triggers file it carries), as Debian asks. CPack adds postinst and
# postrm scripts that call ldconfig besides, for any library under /usr/lib,
# and has no setting to leave them out; this takes them out of the package
# again when they do nothing else.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name ${deb} NAME)
  if(NOT _name MATCHES "^${CPACK_KESTRO_RUNTIME_PACKAGE}_.*\\.deb$")
    continue()
  endif()
  find_program(_dpkg_deb dpkg-deb)
  if(NOT _dpkg_deb)
    message(WARNING "dpkg-deb not found: ${_name} keeps the ldconfig calls CPack put into its scripts")
    return()
  endif()
  set(_tree ${deb}.tree)
  file(REMOVE_RECURSE ${_tree})
  execute_process(COMMAND ${_dpkg_deb} --raw-extract ${deb} ${_tree} COMMAND_ERROR_IS_FATAL ANY)
  set(_changed FALSE)
  foreach(script postinst postrm)
    set(_path ${_tree}/DEBIAN/${script})
    if(EXISTS ${_path})
      file(STRINGS ${_path} _lines)
      # What remains once the shell boilerplate and the ldconfig call are gone.
      list(FILTER _lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
      if(_lines)
        message(FATAL_ERROR "${_name}: ${script} does more than call ldconfig; not changed:\n${_lines}")
      endif()
      file(REMOVE ${_path})
      set(_changed TRUE)
    endif()
  endforeach()
  if(_changed)
    execute_process(COMMAND ${_dpkg_deb} --root-owner-group -Zxz --build ${_tree} ${deb}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "${_name}: ldconfig runs through its trigger only")
  endif()
  file(REMOVE_RECURSE ${_tree})
endforeach()
