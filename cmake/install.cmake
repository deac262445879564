# What `cmake --install` puts where: the program, its manual page, the shell completions and the
# user documentation. The Debian package (cmake/package.cmake) is made from the same rules.
include(GNUInstallDirs)

install(TARGETS folivane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page is compressed as Debian policy wants it; man reads either form.
set(folivane_manpage ${PROJECT_SOURCE_DIR}/docs/folivane.1)
find_program(FOLIVANE_GZIP gzip)
if(FOLIVANE_GZIP)
  set(folivane_manpage_gz ${PROJECT_BINARY_DIR}/folivane.1.gz)
  add_custom_command(
    OUTPUT ${folivane_manpage_gz}
    COMMAND ${FOLIVANE_GZIP} -9 -n -c ${folivane_manpage} > ${folivane_manpage_gz}
    DEPENDS ${folivane_manpage}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(folivane_manpage ALL DEPENDS ${folivane_manpage_gz})
  install(FILES ${folivane_manpage_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${folivane_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Completions go where each shell looks for the completions of installed programs.
install(FILES ${PROJECT_SOURCE_DIR}/completions/folivane.bash
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME folivane)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_folivane
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/folivane.fish
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)

foreach(folivane_doc README.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${folivane_doc})
    install(FILES ${PROJECT_SOURCE_DIR}/${folivane_doc} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
