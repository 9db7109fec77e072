# The libFuzzer build (ZAVU_FUZZ, the `fuzz` preset): when the compiler can
# link -fsanitize=fuzzer, every target is compiled with coverage
# instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer, and
# ZAVU_FUZZ_AVAILABLE is set; otherwise a warning says why nothing is fuzzed.
# Included before any target is defined.

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles(
  "#include <cstddef>
   #include <cstdint>
   extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
  ZAVU_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

if(ZAVU_HAVE_LIBFUZZER)
  set(ZAVU_FUZZ_AVAILABLE ON)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
else()
  set(ZAVU_FUZZ_AVAILABLE OFF)
  message(WARNING "${CMAKE_CXX_COMPILER} cannot link -fsanitize=fuzzer (clang with "
                  "libclang-rt-14-dev is needed): nothing is fuzzed")
endif()
