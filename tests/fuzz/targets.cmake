# The fuzz targets: name and source. Shared by the libFuzzer build (this
# folder) and the corpus replay of the normal build (tests/fuzz-replay).
# A target is built only once its source exists, so each lands with the code
# it exercises.
set(KESTRO_FUZZ_TARGET_LIST
  frame_decoder:FuzzFrameDecoder.cpp
  description_decoder:FuzzDescriptionDecoder.cpp
  copy_frame:FuzzCopyFrame.cpp
  command_dispatch:FuzzCommandDispatch.cpp
  unicast_dispatch:FuzzUnicastDispatch.cpp
  netlink_walk:FuzzNetlinkWalk.cpp
  fragment_reassembly:FuzzFragmentReassembly.cpp
  capture_reader:FuzzCaptureReader.cpp)
set(KESTRO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRO_FUZZ_TARGETS "")
foreach(entry IN LISTS KESTRO_FUZZ_TARGET_LIST)
  string(REPLACE ":" ";" pair ${entry})
  list(GET pair 0 _name)
  list(GET pair 1 _src)
  if(EXISTS ${KESTRO_FUZZ_DIR}/${_src})
    list(APPEND KESTRO_FUZZ_TARGETS ${_name})
    set(KESTRO_FUZZ_SOURCE_${_name} ${KESTRO_FUZZ_DIR}/${_src})
  endif()
endforeach()

# Targets over the tools' capture code also compile those sources (they are in
# no library the fuzz build makes) and see the tools' headers.
get_filename_component(_tools ${KESTRO_FUZZ_DIR}/../../tools ABSOLUTE)
set(KESTRO_FUZZ_EXTRA_fragment_reassembly ${_tools}/capture/PacketDecode.cpp)
set(KESTRO_FUZZ_EXTRA_capture_reader ${_tools}/capture/PacketDecode.cpp ${_tools}/host/Recording.cpp)
set(KESTRO_FUZZ_INCLUDE_fragment_reassembly ${_tools})
set(KESTRO_FUZZ_INCLUDE_capture_reader ${_tools} ${_tools}/host)
