# The libraries the portable build links in, as static archives of the Debian 11 sysroot (see
# cmake/portable-toolchain.cmake): the same target names the shared ones have elsewhere.
function(folivane_archive target file)
  find_library(folivane_${target}_archive NAMES ${file} REQUIRED NO_CACHE)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${folivane_${target}_archive})
endfunction()

folivane_archive(folivane_re2_archive libre2.a)
folivane_archive(folivane_icuuc_archive libicuuc.a)
folivane_archive(folivane_icui18n_archive libicui18n.a)
folivane_archive(folivane_crypto_archive libcrypto.a)
folivane_archive(folivane_microhttpd_archive libmicrohttpd.a)

add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::RE2 INTERFACE folivane_re2_archive Threads::Threads)

# ICU without its data file: NFC, case mapping and character properties are compiled into the
# common library; bundle/icu_data.cpp gives ICU an empty table where the data file would be.
# The table is linked as an object file of its own: in an archive it would be passed over before
# ICU's archive asks for it.
add_library(folivane_icu_data OBJECT ${PROJECT_SOURCE_DIR}/bundle/icu_data.cpp)
add_library(ICU::uc INTERFACE IMPORTED GLOBAL)
target_link_libraries(ICU::uc INTERFACE folivane_icuuc_archive $<TARGET_OBJECTS:folivane_icu_data>
                      ${CMAKE_DL_LIBS} Threads::Threads)
add_library(ICU::i18n INTERFACE IMPORTED GLOBAL)
target_link_libraries(ICU::i18n INTERFACE folivane_icui18n_archive)

add_library(folivane_static_crypto INTERFACE)
target_link_libraries(folivane_static_crypto INTERFACE folivane_crypto_archive ${CMAKE_DL_LIBS}
                      Threads::Threads)
add_library(folivane_static_microhttpd INTERFACE)
target_link_libraries(folivane_static_microhttpd INTERFACE folivane_microhttpd_archive
                      Threads::Threads)

# The C++ runtime and libgcc's helpers linked in; libgcc_s stays shared (glibc's own unwinding
# support of newer releases is not asked for).
add_link_options(-static-libstdc++)

# Only what is used of the program's own code stays in the binary.
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)
