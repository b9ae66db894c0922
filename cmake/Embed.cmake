# veyra_embed_text(TARGET NAMESPACE SYMBOL FILE): compiles FILE's bytes into the
# target as `std::string_view NAMESPACE::SYMBOL`, so device scripts stay real files
# (linted and tested as such) and the program sends exactly those bytes.
function(veyra_embed_text target ns symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNS=${ns} -DSYM=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    DEPENDS "${abs}" "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
