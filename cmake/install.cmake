# What `cmake --install` puts where: the program, its manual page, the shell completions and the
# user documentation. The Debian package (cmake/package.cmake) is made from the same rules.
include(GNUInstallDirs)

install(TARGETS folivane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog are compressed as Debian policy wants them (gzip -9, no
# time stamp); man and zless read either form.
find_program(FOLIVANE_GZIP gzip REQUIRED)
function(folivane_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${FOLIVANE_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
folivane_gzip(${PROJECT_SOURCE_DIR}/docs/folivane.1 ${PROJECT_BINARY_DIR}/folivane.1.gz)
folivane_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(folivane_compressed_docs ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/folivane.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/folivane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completions go where each shell looks for the completions of installed programs.
install(FILES ${PROJECT_SOURCE_DIR}/completions/folivane.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME folivane)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_folivane
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/folivane.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

# The documentation folder: the user guide, the copyright notice and the changelog.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
