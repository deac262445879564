# folivane_embed(<output header> <input file> <namespace> <name>)
# Turns a data file into a header holding `constexpr std::string_view <name>`.
set(FOLIVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(folivane_embed output input ns name)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNS=${ns} -DNAME=${name}
            -P ${FOLIVANE_EMBED_SCRIPT}
    DEPENDS ${input} ${FOLIVANE_EMBED_SCRIPT}
    VERBATIM)
endfunction()
