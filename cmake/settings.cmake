# Build-time configuration: the credit name, the WHQ dial-up number and the archive
# password, checked here so a bad value stops the build instead of a screen or archive.
set(author_credit "Vesper Lanthorne" CACHE STRING "Credit name after \"Coded By \" in the file header and on the exit screen")
set(whq_dial_number "(512) 555-0142" CACHE STRING "Dial-up number of the WHQ board, 14 characters, shown in the completion messages")
set(archive_password "[9TASVE]" CACHE STRING "Password handed to the archiver")

function(kavro_check_printable name value)
  # Printable ASCII only: the values reach a C++ literal, the screen and a command tail.
  if(NOT value MATCHES "^[ -~]*$")
    message(FATAL_ERROR "${name} must be printable ASCII, found \"${value}\"")
  endif()
endfunction()

kavro_check_printable(author_credit "${author_credit}")
kavro_check_printable(whq_dial_number "${whq_dial_number}")
kavro_check_printable(archive_password "${archive_password}")

# The exit screen's credit "Coded By <name>" must suit the rising credit, 4 to 79
# characters in all: a name of 1 to 70.
string(LENGTH "${author_credit}" credit_length)
if(credit_length LESS 1 OR credit_length GREATER 70)
  message(FATAL_ERROR "author_credit must be 1 to 70 characters, found ${credit_length}")
endif()

string(LENGTH "${whq_dial_number}" dial_length)
if(NOT dial_length EQUAL 14)
  message(FATAL_ERROR "whq_dial_number must be 14 characters so the completion messages keep their lines, found ${dial_length}")
endif()

# The password follows -s in the archiver's command tail: no blanks, and short enough that
# the tail for the longest name (36 characters) stays within 126.
string(LENGTH "${archive_password}" password_length)
if(password_length LESS 1 OR password_length GREATER 30)
  message(FATAL_ERROR "archive_password must be 1 to 30 characters, found ${password_length}")
endif()
if(archive_password MATCHES " ")
  message(FATAL_ERROR "archive_password must not hold blanks")
endif()

set(KAVRO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
function(kavro_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
kavro_cxx_literal(author_credit_literal "${author_credit}")
kavro_cxx_literal(whq_dial_number_literal "${whq_dial_number}")
kavro_cxx_literal(archive_password_literal "${archive_password}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${KAVRO_GENERATED_DIR}/settings.h @ONLY)
