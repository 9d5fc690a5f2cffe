# quarn_embed_qrc(<target> <qrc file> [NAME <name>] [KEY <key> | SCRAMBLE] [FORMAT_VERSION <n>])
#
# Compiles the .qrc into the target's image: rcc --binary writes the collection, embed_rcc.py cuts
# it at the header's offsets into the tree, names and data arrays (optionally XOR-scrambled with a
# 64-bit key) and a static initialiser hands them to vel::foundation::registerResourceData. The
# generated source goes straight into the target (never into a static library, whose unreferenced
# initialiser the linker would drop).
#
# SCRAMBLE takes the key from QUARN_RESOURCE_KEY. The scrambling only keeps the bytes from being
# read off the image as text; it is no protection: the key sits beside them.
set(QUARN_RESOURCE_KEY "0" CACHE STRING "XOR key of scrambled embedded resource collections (0 leaves them plain)")

set(_quarn_embed_script "${CMAKE_CURRENT_LIST_DIR}/embed_rcc.py")

function(quarn_embed_qrc target qrc)
  cmake_parse_arguments(E "SCRAMBLE" "NAME;KEY;FORMAT_VERSION" "" ${ARGN})
  find_program(QUARN_RCC NAMES rcc rcc-qt5 PATHS /usr/lib/qt5/bin /usr/bin)
  if(NOT QUARN_RCC)
    quarn_missing("rcc" "qtbase5-dev-tools")
  endif()
  find_program(QUARN_BUILD_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QUARN_BUILD_PYTHON)
    quarn_missing("python3" "python3")
  endif()

  get_filename_component(qrc "${qrc}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(qrc_dir "${qrc}" DIRECTORY)
  if(NOT E_NAME)
    get_filename_component(E_NAME "${qrc}" NAME_WE)
  endif()
  set(key 0)
  if(E_SCRAMBLE)
    set(key "${QUARN_RESOURCE_KEY}")
  endif()
  if(DEFINED E_KEY)
    set(key "${E_KEY}")
  endif()
  set(version_args "")
  if(E_FORMAT_VERSION)
    set(version_args --format-version ${E_FORMAT_VERSION})
  endif()

  # The files the .qrc names, so that a changed file rebuilds the image.
  execute_process(COMMAND "${QUARN_RCC}" --list "${qrc}" WORKING_DIRECTORY "${qrc_dir}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE listed_status)
  if(NOT listed_status EQUAL 0)
    message(FATAL_ERROR "rcc --list ${qrc} failed")
  endif()
  string(REPLACE "\n" ";" inputs "${listed}")
  list(FILTER inputs EXCLUDE REGEX "^$")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qrc}")

  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}_${E_NAME}")
  add_custom_command(OUTPUT "${out}.cpp"
    COMMAND "${QUARN_RCC}" --binary ${version_args} -o "${out}.rcc" "${qrc}"
    COMMAND "${QUARN_BUILD_PYTHON}" "${_quarn_embed_script}" "${out}.rcc" "${out}.cpp" "${E_NAME}" "${key}"
    DEPENDS "${qrc}" ${inputs} "${_quarn_embed_script}"
    WORKING_DIRECTORY "${qrc_dir}"
    COMMENT "Embedding ${E_NAME} (${qrc})"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}.cpp")
  target_link_libraries(${target} PRIVATE foundation_resources)
endfunction()
