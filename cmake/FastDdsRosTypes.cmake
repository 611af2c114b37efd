# kestro_fastdds_ros_types(): the static library kestro_fastdds_ros_types, the
# bridge's IDL (KESTRO_ROS_IDL_DIR) as Fast DDS types made by fastddsgen
# -typeros2, for the bridge's test subscriber and benchmark. False in
# KESTRO_FASTDDS_FOUND (and nothing made) without Fast DDS, fastddsgen or Java.
function(kestro_fastdds_ros_types)
  if(TARGET kestro_fastdds_ros_types)
    set(KESTRO_FASTDDS_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  find_package(fastrtps CONFIG QUIET)
  find_package(fastcdr CONFIG QUIET)
  find_program(KESTRO_FASTDDSGEN fastddsgen)
  find_program(KESTRO_JAVA java)
  mark_as_advanced(KESTRO_FASTDDSGEN KESTRO_JAVA)
  if(NOT fastrtps_FOUND OR NOT fastcdr_FOUND OR NOT KESTRO_FASTDDSGEN OR NOT KESTRO_JAVA OR NOT KESTRO_ROS_IDL_DIR)
    set(KESTRO_FASTDDS_FOUND FALSE PARENT_SCOPE)
    return()
  endif()
  # One run per folder (the generated code includes "<package>/msg/<Type>.h").
  # The JVM is told to compile little: the generator runs a few seconds, far
  # too short to gain from optimised code.
  set(_gen ${PROJECT_BINARY_DIR}/fastdds-ros-types)
  file(GLOB_RECURSE _idl RELATIVE ${KESTRO_ROS_IDL_DIR} CONFIGURE_DEPENDS ${KESTRO_ROS_IDL_DIR}/*.idl)
  set(_dirs "")
  foreach(f IN LISTS _idl)
    get_filename_component(_d ${f} DIRECTORY)
    list(APPEND _dirs ${_d})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  set(_sources "")
  foreach(d IN LISTS _dirs)
    set(_in "")
    set(_out "")
    foreach(f IN LISTS _idl)
      get_filename_component(_fd ${f} DIRECTORY)
      if(_fd STREQUAL d)
        get_filename_component(_stem ${f} NAME_WE)
        list(APPEND _in ${KESTRO_ROS_IDL_DIR}/${f})
        list(APPEND _out ${_gen}/${d}/${_stem}.cxx ${_gen}/${d}/${_stem}PubSubTypes.cxx)
      endif()
    endforeach()
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}/${d}
      COMMAND ${CMAKE_COMMAND} -E env "JAVA_TOOL_OPTIONS=-XX:TieredStopAtLevel=1 -XX:+UseSerialGC"
        ${KESTRO_FASTDDSGEN} -typeros2 -cs -replace -I ${KESTRO_ROS_IDL_DIR} -d ${_gen}/${d} -t ${_gen}/${d} ${_in}
      DEPENDS ${_in} WORKING_DIRECTORY ${KESTRO_ROS_IDL_DIR}
      COMMENT "fastddsgen -typeros2 ${d}" VERBATIM)
    list(APPEND _sources ${_out})
  endforeach()
  add_library(kestro_fastdds_ros_types STATIC ${_sources})
  # One translation unit: the generated files are small, the Fast DDS headers
  # they each include are not.
  set_target_properties(kestro_fastdds_ros_types PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_include_directories(kestro_fastdds_ros_types PUBLIC ${_gen})
  target_link_libraries(kestro_fastdds_ros_types PUBLIC fastrtps fastcdr)
  set(KESTRO_FASTDDS_FOUND TRUE PARENT_SCOPE)
endfunction()
