# Loaded after CMake's Windows platform files (cmake/mingw-w64.cmake): find only
# static libraries, so every test program is one file that Wine runs as it is.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Static OpenSSL, curl and libssh call Winsock and the crypto API: these go last
# on every link line, after the libraries that need them.
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_STANDARD_LIBRARIES_INIT MATCHES "ws2_32")
    string(APPEND CMAKE_${lang}_STANDARD_LIBRARIES_INIT " -lws2_32 -liphlpapi -lcrypt32 -lbcrypt")
  endif()
endforeach()
