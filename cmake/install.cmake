# Installation: the library (static, or shared with a versioned soname under
# BUILD_SHARED_LIBS), the headers a host program needs, the tools, a CMake
# package and a pkg-config file; and a Debian package of all of it (cpack -G
# DEB). Included by the top-level CMakeLists after every target is defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers only the library's own files use stay out of the installed tree.
set(KESTAL_PRIVATE_HEADERS fx.h pitch.h)
file(GLOB KESTAL_PUBLIC_HEADERS CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/include/kestal/*.h"
  "${PROJECT_SOURCE_DIR}/include/kestal/*.hpp")
foreach(private IN LISTS KESTAL_PRIVATE_HEADERS)
  list(FILTER KESTAL_PUBLIC_HEADERS EXCLUDE REGEX "/${private}$")
endforeach()

install(TARGETS kestal EXPORT kestalTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${KESTAL_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestal COMPONENT development)

# Installed tools find a shared library through a run path relative to
# themselves ($ORIGIN), so that a prefix such as /opt/kestal works without
# LD_LIBRARY_PATH and keeps working when moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KESTAL_TOOL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
else()
  file(RELATIVE_PATH KESTAL_BIN_TO_LIB "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set(KESTAL_TOOL_RPATH "$ORIGIN/${KESTAL_BIN_TO_LIB}")
endif()
foreach(tool IN ITEMS kestal-render kestal-cli)
  if(TARGET ${tool})
    if(BUILD_SHARED_LIBS)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${KESTAL_TOOL_RPATH}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()

set(KESTAL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestal)
if(NOT DEFINED KESTAL_PACKAGE_DEPENDENCIES)
  set(KESTAL_PACKAGE_DEPENDENCIES "")
endif()
if(NOT DEFINED KESTAL_PC_REQUIRES_PRIVATE)
  set(KESTAL_PC_REQUIRES_PRIVATE "")
endif()
install(EXPORT kestalTargets NAMESPACE kestal:: DESTINATION ${KESTAL_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/kestalConfig.cmake.in
  "${PROJECT_BINARY_DIR}/kestalConfig.cmake" INSTALL_DESTINATION ${KESTAL_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/kestalConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/kestalConfig.cmake"
  "${PROJECT_BINARY_DIR}/kestalConfigVersion.cmake"
  DESTINATION ${KESTAL_CMAKE_DIR} COMPONENT development)

# A static library brings its dependencies into every link of a host, so
# they are in what a plain `pkg-config --libs kestal` gives (Requires, and
# the C++ runtime for hosts linked by a C compiler); a shared library keeps
# them to itself (Requires.private, Libs.private for --static).
string(REPLACE ";" ", " KESTAL_PC_DEPENDENCIES_TEXT "${KESTAL_PC_REQUIRES_PRIVATE}")
if(BUILD_SHARED_LIBS)
  set(KESTAL_PC_REQUIRES_TEXT "")
  set(KESTAL_PC_REQUIRES_PRIVATE_TEXT "${KESTAL_PC_DEPENDENCIES_TEXT}")
  set(KESTAL_PC_LIBS_EXTRA "")
  set(KESTAL_PC_LIBS_PRIVATE "-lstdc++ -lm")
else()
  set(KESTAL_PC_REQUIRES_TEXT "${KESTAL_PC_DEPENDENCIES_TEXT}")
  set(KESTAL_PC_REQUIRES_PRIVATE_TEXT "")
  set(KESTAL_PC_LIBS_EXTRA "-lstdc++ -lm")
  set(KESTAL_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/kestal.pc.in "${PROJECT_BINARY_DIR}/kestal.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kestal.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# One Debian package of the library, headers and tools; dpkg-shlibdeps
# declares the shared libraries the tools and the library run on.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestal)
set(CPACK_PACKAGE_VENDOR "Kestal")
set(CPACK_PACKAGE_CONTACT "Kestal developers <kestal@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tracker music module player library and tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
