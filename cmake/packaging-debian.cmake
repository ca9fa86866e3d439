# Debian packages (`cpack -G DEB`, or `cpack --preset deb`), in the form of
# Debian's own library packages:
#   libvelkarin1     libVelkarin.so.1 and its soname link, shlibs, symbols
#   libvelkarin-dev  header, .so link, static archive, CMake package, .pc
#   velkarin         the tool
# They install under /usr, so the build tree must use Debian's multiarch
# library directory (lib/x86_64-linux-gnu), which GNUInstallDirs gives only
# for CMAKE_INSTALL_PREFIX=/usr: the deb preset configures that, and cpack
# stops with a message in a tree configured otherwise.

set(VELKARIN_DEBIAN_MAINTAINER
  "Velkarin developers <velkarin@users.noreply.github.com>")
# The packaging's own revision of an upstream version: 1.0.0-1, 1.0.0-2, ...
# of a prerelease too, 1.0.0~dev7-1 (version.cmake).
set(VELKARIN_DEBIAN_REVISION 1)
set(VELKARIN_DEBIAN_VERSION
  "${VELKARIN_DEBIAN_UPSTREAM_VERSION}-${VELKARIN_DEBIAN_REVISION}")

set(velkarin_debian "${PROJECT_SOURCE_DIR}/packaging/debian")
set(velkarin_debian_out "${PROJECT_BINARY_DIR}/debian")

# ---- Each package's copyright, changelog and lintian overrides ----
# In components of their own, which only the Debian packages take: the
# archives and `cmake --install` keep the project's own LICENSE and README.
configure_file("${velkarin_debian}/copyright.in"
  "${velkarin_debian_out}/copyright" @ONLY)
configure_file("${velkarin_debian}/changelog.in"
  "${velkarin_debian_out}/changelog.Debian" @ONLY)
# -n: no name or time stamp inside, so the same changelog gives the same file.
execute_process(COMMAND gzip -9nc "${velkarin_debian_out}/changelog.Debian"
  OUTPUT_FILE "${velkarin_debian_out}/changelog.Debian.gz"
  COMMAND_ERROR_IS_FATAL ANY)

set(velkarin_debian_packages libvelkarin1 libvelkarin-dev velkarin)
set(velkarin_debian_components Runtime Development Tool)
foreach(package component
    IN ZIP_LISTS velkarin_debian_packages velkarin_debian_components)
  install(FILES "${velkarin_debian_out}/copyright"
      "${velkarin_debian_out}/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
    COMPONENT Debian-${package} EXCLUDE_FROM_ALL)
  if(EXISTS "${velkarin_debian}/${package}.lintian-overrides")
    install(FILES "${velkarin_debian}/${package}.lintian-overrides"
      DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
      RENAME ${package}
      COMPONENT Debian-${package} EXCLUDE_FROM_ALL)
  endif()
  # One package of each pair of components.
  string(TOUPPER "${component}" upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${package})
  string(TOUPPER "Debian-${package}" upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${package})
endforeach()

# ---- The fleet's documentation, in the tool's package ----
# Where the alerts' runbook annotations name it: compressed, as Debian
# does with documentation of more than 4 kB.
set(velkarin_fleet_docs fleet.md tool.md)
foreach(page IN LISTS velkarin_fleet_docs)
  set(source "${PROJECT_SOURCE_DIR}/docs/${page}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  execute_process(COMMAND gzip -9nc "${source}"
    OUTPUT_FILE "${velkarin_debian_out}/${page}.gz"
    COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${velkarin_debian_out}/${page}.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/velkarin"
    COMPONENT Debian-velkarin EXCLUDE_FROM_ALL)
endforeach()

# ---- What cpack needs ----
# CPACK_VELKARIN_* reach the per-generator script through CPackConfig.cmake.
set(CPACK_PROJECT_CONFIG_FILE "${velkarin_debian}/cpack-project-config.cmake")
set(CPACK_VELKARIN_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(CPACK_VELKARIN_MULTIARCH "${CMAKE_LIBRARY_ARCHITECTURE}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELKARIN_DEBIAN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${VELKARIN_DEBIAN_UPSTREAM_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VELKARIN_DEBIAN_REVISION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The tool's dependencies come from CPack's dpkg-shlibdeps run; the
# library's from cpack-pre-build.cmake's, which adds no maintainer scripts
# calling ldconfig (its trigger does that).
set(CPACK_DEBIAN_VELKARIN_PACKAGE_SHLIBDEPS ON)

# CPack has no Multi-Arch field: it comes in as a line of its own after
# Source, the one field written for every package.
set(velkarin_multiarch_same "velkarin\nMulti-Arch: same")

set(velkarin_description_common [=[
Velkarin measures the clock rate of the processor it runs on. Its one
function, ProcSpeedCalc(), counts the cycles of the processor's time-stamp
counter while the kernel's raw monotonic clock advances by one second, and
returns the rate in MHz. A call blocks its thread for about a second; any
number of threads may call it at once.]=])

set(CPACK_DEBIAN_LIBVELKARIN1_PACKAGE_NAME libvelkarin1)
set(CPACK_DEBIAN_LIBVELKARIN1_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBVELKARIN1_PACKAGE_SOURCE "${velkarin_multiarch_same}")
set(CPACK_DEBIAN_LIBVELKARIN1_PACKAGE_CONTROL_EXTRA
  "${velkarin_debian}/shlibs"
  "${velkarin_debian}/symbols"
  "${velkarin_debian}/triggers")
set(CPACK_DEBIAN_LIBVELKARIN1_DESCRIPTION
  "processor clock rate in one call - shared library
${velkarin_description_common}

This package contains the shared library, libVelkarin.so.1.")

set(CPACK_DEBIAN_LIBVELKARIN-DEV_PACKAGE_NAME libvelkarin-dev)
set(CPACK_DEBIAN_LIBVELKARIN-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBVELKARIN-DEV_PACKAGE_SOURCE "${velkarin_multiarch_same}")
set(CPACK_DEBIAN_LIBVELKARIN-DEV_PACKAGE_DEPENDS
  "libvelkarin1 (= ${VELKARIN_DEBIAN_VERSION})")
set(CPACK_DEBIAN_LIBVELKARIN-DEV_DESCRIPTION
  "processor clock rate in one call - development files
${velkarin_description_common}

This package contains what building programs against the library needs:
the header Velkarin.h, the libVelkarin.so link, the static archive
libVelkarin.a, the CMake package (find_package(Velkarin) gives the targets
Velkarin::Velkarin and Velkarin::Static), the pkg-config file
velkarin.pc, and bindings for other languages in /usr/share/velkarin:
C# (.NET and Mono), Free Pascal and Delphi, VB6 and VBA.")

set(CPACK_DEBIAN_VELKARIN_PACKAGE_NAME velkarin)
set(CPACK_DEBIAN_VELKARIN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VELKARIN_PACKAGE_SOURCE velkarin)
# The tool loads libVelkarin.so.1 at run time, which dpkg-shlibdeps cannot
# see; it needs no more than the library's first version, whose
# prereleases (1.0.0~devN) sort before 1.0.0 and serve it as well.
set(CPACK_DEBIAN_VELKARIN_PACKAGE_DEPENDS "libvelkarin1 (>= 1.0.0~)")
# Its service writes into the textfile collector's folder.
set(CPACK_DEBIAN_VELKARIN_PACKAGE_SUGGESTS "prometheus-node-exporter")
# The maintainer scripts of debhelper 13.11's dh_installsystemd
# --no-enable --no-start for the textfile collector's units
# (tool/CMakeLists.txt names them), and a stop on removal: their state kept
# for deb-systemd-helper on configure, stopped on removal, purged with the
# package. The postinst leaves the first record in the collector's folder
# (the file tool/CMakeLists.txt names) and the purge removes the file.
if(VELKARIN_SYSTEMD_UNITS)
  list(JOIN VELKARIN_SYSTEMD_UNITS " " VELKARIN_UNITS)
  set(CPACK_DEBIAN_VELKARIN_PACKAGE_CONTROL_EXTRA "")
  foreach(script postinst prerm postrm)
    configure_file("${velkarin_debian}/velkarin.${script}.in"
      "${velkarin_debian_out}/velkarin/${script}" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND CPACK_DEBIAN_VELKARIN_PACKAGE_CONTROL_EXTRA
      "${velkarin_debian_out}/velkarin/${script}")
  endforeach()
endif()
set(CPACK_DEBIAN_VELKARIN_DESCRIPTION
  "print the processor's clock rate
${velkarin_description_common}

This package contains the command-line tool velkarin, which prints the
rate through the library: one measurement, several in a row with their
median, minimum, maximum and spread, or one on each of several threads at
once, as text, as one JSON object or as Prometheus metrics.

For prometheus-node-exporter's textfile collector it also holds
velkarin-textfile.timer, not enabled on install (each run keeps a
processor busy for three seconds), and for the Prometheus server the
alerting rules and a Grafana dashboard in /usr/share/velkarin/prometheus,
with /usr/share/doc/velkarin/fleet.md.gz saying where they go.")
