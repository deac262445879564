# The Debian package, made by `make package` (cpack in build/release): folivane_VERSION_ARCH.deb
# holding what cmake/install.cmake installs under /usr.
#
# Its dependencies are the shared libraries the program needs. dpkg-shlibdeps finds those the
# binary links against (libstdc++, libc, libgcc, RE2, ICU); libcurl is opened with dlopen at the
# first request, libmicrohttpd when `serve` starts and libcrypto (libssl3) at the first SHA-256 of
# diff, so the linker never records them and they are declared here. The patches of diff need no
# library at run time (dtl is headers only). 7.68.0 is the oldest libcurl the program is tested
# with (it uses the newer options where the library has them); 0.9.75 is the libmicrohttpd
# `serve` is tested with.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "folivane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Folivane")
set(CPACK_PACKAGE_CONTACT "Folivane maintainers <packages@folivane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "publish self-contained HTML documents")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

find_program(FOLIVANE_DPKG dpkg)
if(FOLIVANE_DPKG)
  execute_process(COMMAND ${FOLIVANE_DPKG} --print-architecture
                  OUTPUT_VARIABLE folivane_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE folivane_deb_arch_status)
endif()
if(NOT folivane_deb_arch OR NOT folivane_deb_arch_status EQUAL 0)
  set(folivane_deb_arch "amd64")
endif()

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${folivane_deb_arch}")
set(CPACK_DEBIAN_FILE_NAME "folivane_${PROJECT_VERSION}_${folivane_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${FOLIVANE_DEFAULT_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.68.0), libmicrohttpd12 (>= 0.9.75), libssl3")
# Without a certificate store HTTPS to the service cannot be verified; without bash-completion
# bash never loads the completion in /usr/share/bash-completion/completions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq, chromium")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
# CPack puts the summary above this as the first line of the description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "folivane validates a local HTML page or folder against the publishing\n\
service's serving policy, uploads it as a numbered version of a document,\n\
and manages its visibility, sharing links, reviewer comments, views and\n\
authoring templates. Results are JSON for scripts; `folivane mcp` serves the\n\
same operations as Model Context Protocol tools over stdio for AI hosts.")

include(CPack)
