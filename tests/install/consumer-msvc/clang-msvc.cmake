# clang and lld-link for Windows, Microsoft's ABI, without Visual Studio's
# libraries: -DVELKARIN_MSVC_TARGET=i686-pc-windows-msvc or
# x86_64-pc-windows-msvc.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET "${VELKARIN_MSVC_TARGET}")
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
# No C runtime to link the compiler checks' test programs with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKARIN_MSVC_TARGET)
