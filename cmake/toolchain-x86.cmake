# corvc for a 32-bit x86 Linux host, built with the multilib g++ of an x86-64 machine.
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_COMPILER gcc)
# Debian's gcc-multilib (which would link /usr/include/asm) cannot be installed
# beside the ARM64 cross compiler, so the 32-bit build gets that link here. The
# kernel's asm headers serve both word sizes.
set(CORVC_M32_INCLUDE ${CMAKE_BINARY_DIR}/m32-include)
if(NOT EXISTS ${CORVC_M32_INCLUDE}/asm AND NOT EXISTS /usr/include/asm)
  file(MAKE_DIRECTORY ${CORVC_M32_INCLUDE})
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm ${CORVC_M32_INCLUDE}/asm SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-m32 -isystem ${CORVC_M32_INCLUDE}")
set(CMAKE_C_FLAGS_INIT "-m32 -isystem ${CORVC_M32_INCLUDE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
