# quarn_source_revision(<out var> <folder>): the abbreviated git revision of the folder's
# checkout, nine hex digits; nine zeros when the folder is no git checkout or git is missing.
# Run as a script (cmake -DQUARN_REVISION_DIR=<folder> -P SourceRevision.cmake) it prints it.
function(quarn_source_revision out dir)
  execute_process(COMMAND git rev-parse --short=9 HEAD
    WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE revision
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "000000000")
  endif()
  # git lengthens the text only to keep it unambiguous; the version text holds nine digits.
  string(SUBSTRING "${revision}" 0 9 revision)
  set(${out} "${revision}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quarn_source_revision(revision "${QUARN_REVISION_DIR}")
  message("${revision}")
endif()
