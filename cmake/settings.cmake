# The build settings. scripts/build.sh takes each from the variable of the same name: `make RELEASE=1.2.3`.

function(setting name default description)
  set(${name} "${default}" CACHE STRING "${description}")
endfunction()

setting(RELEASE "5.14.0-759.zq9.x86_64" "The kernel's release")
setting(BUILD_ACCOUNT "builder" "The account named in the version texts")
setting(BUILD_HOST "example.org" "The host named in the version texts")
setting(SOURCE_DATE_EPOCH "0" "The build date in the version texts, in seconds since 1970")
setting(SBAT_DOCUMENTATION "https://example.org/sbat" "SBAT: the address of the scheme's documentation")
setting(SBAT_COMPONENT "kernel.pelmar" "SBAT: the component name")
setting(SBAT_GENERATION "1" "SBAT: the component generation")
setting(SBAT_VENDOR "Kestov" "SBAT: the vendor name")
setting(SBAT_PACKAGE "kernel" "SBAT: the vendor's package name")
setting(SBAT_CONTACT "mailto:security@example.org" "SBAT: the vendor's security contact")
setting(KERNEL_INTERFACE "standin/include" "The module: the folder of the kernel's interface headers")
setting(KERNEL_EXPORTS "" "The module: the kernel's exports, as lines of CRC and name, instead of the stand-in's")
setting(DISTRIBUTION_RELEASE "9.10" "The module: the release of the distribution that it is built for")
setting(MODULE_KEY "" "The module: the signing key (PEM), instead of one that the build makes")
setting(MODULE_CERT "" "The module: that key's certificate (PEM)")
setting(ZLIB_SOURCE "" "A zlib source tree to use instead of fetching one")

execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date --utc --date=@${SOURCE_DATE_EPOCH}
                OUTPUT_VARIABLE BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_LINKER} --version OUTPUT_VARIABLE LINKER_VERSION)
string(REGEX REPLACE "\n.*" "" LINKER_VERSION "${LINKER_VERSION}")

configure_file(cmake/build_settings.h.in generated/build_settings.h @ONLY ESCAPE_QUOTES)
