// The import names and the halt loop that the x86-64 and x86-32 runtimes share.
#include "codegen/backend.h"
#include "codegen/runtime_common.h"

const char* const kernel32_imports[KERNEL32_IMPORT_COUNT] = {
    "GetStdHandle", "WriteFile", "ExitProcess", "VirtualAlloc", "VirtualFree",
    "AddVectoredExceptionHandler", "ReadFile", "CreateFileA", "CloseHandle", "GetCommandLineA",
    "TlsAlloc", "CreateThread", "WaitForSingleObject",
};

void emit_halt_forever(ByteBuf* code) {
    buf_emit_bytes(code, 6, 0x8C, 0xC8, 0xA8, 0x03, 0x75, 0x04);  // mov eax, cs; test al, 3; jne pause
    buf_emit_bytes(code, 4, 0xFA, 0xF4, 0xEB, 0xFD);              // cli; hlt; jmp hlt
    buf_emit_bytes(code, 4, 0xF3, 0x90, 0xEB, 0xFC);              // pause; jmp pause
}
