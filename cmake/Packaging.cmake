# Debian packages, made by CPack from the install components:
#
#   libkestrolib3     runtime      libKestroLib.so.3*
#   libkestrolib-dev  development  header, libKestroLib.so, CMake package, kestrolib.pc
#   kestrolib-tools   tools        kestro-host, kestro-client, kestro-discover, manual pages,
#                                  the web view's page
#   python3-kestrolib python       the Python package kestrolib, for Debian's python3
#   kestrolib-bridge  bridge       kestro-bridge and its manual page (built when Cyclone DDS is
#                                  found; a package of its own so the tools need no DDS)
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr, build, then run cpack in the
# build folder (README.md, "Debian packages").
set(KESTRO_DEB_MAINTAINER "KestroLib maintainers <kestrolib@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(KESTRO_DEB_RUNTIME libkestrolib${PROJECT_VERSION_MAJOR})
set(KESTRO_DEB_DEVELOPMENT libkestrolib-dev)
set(KESTRO_DEB_TOOLS kestrolib-tools)
set(KESTRO_DEB_PYTHON python3-kestrolib)
set(KESTRO_DEB_BRIDGE kestrolib-bridge)
set(KESTRO_DEB_COMPONENTS runtime development tools python)
if(TARGET kestro-bridge)
  list(APPEND KESTRO_DEB_COMPONENTS bridge)
endif()

# The Python package goes where Debian's python3 finds packages of the
# system; it loads the library of libkestrolib3 by its SONAME. Only the
# package carries it: `cmake --install` leaves Python alone (pip installs it).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestrolib DESTINATION lib/python3/dist-packages
  COMPONENT python EXCLUDE_FROM_ALL
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "*.so*" EXCLUDE)

# Every package carries the copyright and changelog files Debian expects in
# /usr/share/doc/<package>/. They are excluded from a plain `cmake --install`
# and go only into the packages (cpack installs each component by name).
kestro_gzip(${PROJECT_SOURCE_DIR}/cmake/deb/changelog _changelog)
foreach(comp IN LISTS KESTRO_DEB_COMPONENTS)
  string(TOUPPER ${comp} _up)
  set(_pkg ${KESTRO_DEB_${_up}})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg}
    COMPONENT ${comp} EXCLUDE_FROM_ALL)
  install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg} RENAME changelog.gz
    COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrolib)
set(CPACK_PACKAGE_VENDOR "KestroLib developers")
set(CPACK_PACKAGE_CONTACT "${KESTRO_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KESTRO_DEB_COMPONENTS})
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_BRIDGE_DEPENDS runtime)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrolib)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The development and tools packages need the runtime of their own version:
# "libkestrolib3 (= 3.0.0)".
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Everything else they need (the C and C++ runtimes) comes from the binaries.
# dpkg-shlibdeps finds the library the programs link in the build folder;
# which package holds it is known already from the line above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A shlibs file, so that programs built against the library depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KESTRO_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader cache is refreshed by the ldconfig trigger alone.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_KESTRO_RUNTIME_PACKAGE ${KESTRO_DEB_RUNTIME})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/UseLdconfigTrigger.cmake)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for real-time motion capture
KestroLib connects an application to a motion-capture host: it receives
every frame of markers, rigid bodies, skeletons, force plates and analog
devices over UDP, by multicast or unicast, checks that the host is genuine,
and hands each frame to a callback as plain C records. It also fetches the
host's model definitions, sends commands, estimates the host's clock and
finds hosts by broadcast.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KESTRO_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "client library for real-time motion capture (development files)
KestroLib connects an application to a motion-capture host and hands it
every frame as plain C records.
.
This package holds what programs are built against: the C and C++ header,
the link to the shared library, the CMake package (find_package(KestroLib)
gives KestroLib::KestroLib) and the pkg-config file kestrolib.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KESTRO_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# kestro-client --web reads three.js where libjs-three puts it; CivetWeb comes
# in through the program's own library dependencies.
if(TARGET kestro_web)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libjs-three")
endif()
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "programs for the KestroLib motion-capture library
kestro-host is a simulated capture host to develop against when no capture
system is at hand, kestro-client a live viewer and recorder of a host's
frames (in the terminal, or in 3D in a web browser), and kestro-discover
lists the hosts that answer on the local networks.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KESTRO_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# Pure Python: no binary to compute Depends from.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.10)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-numpy")
# Byte-compiled on install and cleaned on removal, as Debian's python3
# packages do, so that nothing the interpreter writes is left behind.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/python/postinst
  ${PROJECT_SOURCE_DIR}/cmake/deb/python/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python access to the KestroLib motion-capture client library
The kestrolib package connects Python programs to a motion-capture host
through KestroLib: the newest frame on demand or every frame by callback,
as dataclasses (and numpy arrays when numpy is installed), the stream's
health counters, the host's model definitions, text commands and host
discovery. It needs no compiler: it calls the library's C functions
through ctypes.")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME ${KESTRO_DEB_BRIDGE})
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "motion-capture stream as ROS 2 topics over DDS
kestro-bridge connects to a motion-capture host through KestroLib and
publishes its stream into DDS with ROS 2's topic and type names: a
geometry_msgs/PoseStamped per tracked rigid body, /tf with the bodies and
skeleton bones, the markers as a sensor_msgs/PointCloud2 and the stream's
health on /diagnostics. A ROS 2 node on any machine of the network
receives them with nothing else installed; this side needs no ROS.")

include(CPack)
