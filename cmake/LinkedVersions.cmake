# Logs the version of each library the programs link, with the Debian package
# that carries the file and its version, so that a build log shows whether
# the security updates were in (scripts/setup brings them up to date).
find_package(EXPAT REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS regex system)
find_package(OpenTracing REQUIRED)
find_library(QEL_NGHTTP2_LIBRARY nghttp2 REQUIRED)
find_path(QEL_NGHTTP2_INCLUDE_DIR nghttp2/nghttp2ver.h)

# The package that owns the file the path resolves to, and its version.
function(qel_package_of path out)
  set(${out} "no package" PARENT_SCOPE)
  find_program(QEL_DPKG_QUERY dpkg-query)
  if(NOT QEL_DPKG_QUERY OR NOT EXISTS "${path}")
    return()
  endif()
  file(REAL_PATH "${path}" real)
  # With the merged /usr the package may list the file under /lib.
  string(REGEX REPLACE "^/usr/lib/" "/lib/" merged "${real}")
  foreach(candidate IN ITEMS "${real}" "${merged}")
    execute_process(COMMAND ${QEL_DPKG_QUERY} -S "${candidate}"
      OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND NOT owner STREQUAL "")
      break()
    endif()
  endforeach()
  if(NOT status EQUAL 0 OR owner STREQUAL "")
    return()
  endif()
  string(REGEX REPLACE ":.*" "" package "${owner}")
  execute_process(COMMAND ${QEL_DPKG_QUERY} -W -f=\${Version} "${package}"
    OUTPUT_VARIABLE version ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${package} ${version}" PARENT_SCOPE)
endfunction()

# The library file of an imported target.
function(qel_target_file target out)
  set(file "")
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
                   IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION_NONE IMPORTED_LOCATION_DEBUG)
    get_target_property(file ${target} ${property})
    if(file)
      break()
    endif()
  endforeach()
  set(${out} "${file}" PARENT_SCOPE)
endfunction()

function(qel_log_linked name version target)
  if(TARGET ${target})
    qel_target_file(${target} path)
  else()
    set(path "${target}")
  endif()
  qel_package_of("${path}" package)
  message(STATUS "Links ${name} ${version}: ${path} (${package})")
endfunction()

set(QEL_NGHTTP2_VERSION "")
if(QEL_NGHTTP2_INCLUDE_DIR)
  file(STRINGS "${QEL_NGHTTP2_INCLUDE_DIR}/nghttp2/nghttp2ver.h" line
    REGEX "^#define NGHTTP2_VERSION \"")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" QEL_NGHTTP2_VERSION "${line}")
endif()

qel_log_linked(expat "${EXPAT_VERSION_STRING}" EXPAT::EXPAT)
qel_log_linked(OpenSSL "${OPENSSL_VERSION}" OpenSSL::SSL)
qel_log_linked(OpenSSL-crypto "${OPENSSL_VERSION}" OpenSSL::Crypto)
qel_log_linked(zlib "${ZLIB_VERSION_STRING}" ZLIB::ZLIB)
qel_log_linked(nghttp2 "${QEL_NGHTTP2_VERSION}" "${QEL_NGHTTP2_LIBRARY}")
qel_log_linked(Boost.Regex "${Boost_VERSION}" Boost::regex)
qel_log_linked(Boost.System "${Boost_VERSION}" Boost::system)
qel_log_linked(OpenTracing "${OpenTracing_VERSION}" OpenTracing::opentracing)
