// The built-ins whose calls no fixed signature describes, checked by hand:
// system calls, memory and port access, embedded files, raw instruction
// bytes, bit and wrapping arithmetic and atomics; and the target checks that
// refuse built-ins a target cannot have.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"
#include "base/memory.h"
#include "check/check.h"
#include "check/check_body.h"
#include "check/check_call.h"

namespace {

// A peek, poke or port access: its width, and whether it reaches a port and
// whether it writes.
struct Access {
    // Taken from builtin_name, and used only to name the built-in in messages.
    const char* name;
    // 8, 16, 32 or 64; port accesses stop at 32. It also gives the value's type, so 16 means u16.
    int bits;
    bool is_port;
    bool writes;
};

// Expects one of the peek, poke or port ids that check_builtin_call groups together. Other ids are
// not refused here: they would fall into the 64-bit default and the range tests below.
Access access_of(BuiltinId id) {
    int bits = 0;
    switch (id) {
    case BUILTIN_PEEK8: case BUILTIN_POKE8: case BUILTIN_PORT_IN8: case BUILTIN_PORT_OUT8: bits = 8; break;
    case BUILTIN_PEEK16: case BUILTIN_POKE16: case BUILTIN_PORT_IN16: case BUILTIN_PORT_OUT16: bits = 16; break;
    case BUILTIN_PEEK32: case BUILTIN_POKE32: case BUILTIN_PORT_IN32: case BUILTIN_PORT_OUT32: bits = 32; break;
    // Of the ids sent here, only PEEK64 and POKE64 are left for this case, since there is no
    // 64-bit port access.
    default: bits = 64; break;
    }
    // Relies on the enum keeping the port built-ins together, from PORT_IN8 to PORT_OUT32. An id
    // placed between them would be taken for a port access.
    bool is_port = id >= BUILTIN_PORT_IN8 && id <= BUILTIN_PORT_OUT32;
    // Pokes are named one by one, but port writes are found by order: PORT_OUT8 and the ids after
    // it count as writes. So the PORT_IN ids must stay before the PORT_OUT ids in the enum.
    bool writes = id == BUILTIN_POKE8 || id == BUILTIN_POKE16 || id == BUILTIN_POKE32 || id == BUILTIN_POKE64 ||
                  id >= BUILTIN_PORT_OUT8;
    return Access{builtin_name(id), bits, is_port, writes};
}

// A null type counts as an error too, so callers can pass on what check_expr gave them and need no
// null test before reading the kind.
bool is_error(const TypeRef* t) { return !t || t->kind == TYPE_ERROR; }

// Makes a new error type at the call's position and reports nothing. The callers have already
// reported the problem, or met an argument whose type was already an error.
TypeRef* error_at(const ExprNode* call) { return type_error(call->line, call->column); }

// "'%s' takes %zu argument%s": the arguments are still checked.
TypeRef* wrong_count(Checker* c, ExprNode* call, const char* name, uint64_t wanted) {
    // Checking the arguments with no expected type still gives them types and reports mistakes
    // inside them, although the call itself is refused.
    check_call_args_plain(c, call);
    // check_error hands back a type as well as reporting. It is freed because the caller gets the
    // one made by error_at.
    type_free(check_error(c, call->line, call->column, "'%s' takes %zu argument%s", name, (size_t)wanted,
                          wanted == 1 ? "" : "s"));
    return error_at(call);
}

// Here n counts the parameters after the syscall number, so syscall3 has n = 3 and takes 4
// arguments. Arguments are not converted to a common type: integers of whatever width and pointers
// are accepted as they are, and the result is i64.
TypeRef* check_syscall(Checker* c, ExprNode* call, const char* name, uint64_t n) {
    if (call->arg_count != n + 1) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column,
                              "'%s' takes %zu argument%s (the syscall number, then %zu parameter%s)", name,
                              (size_t)(n + 1), n + 1 == 1 ? "" : "s", (size_t)n, n == 1 ? "" : "s"));
        return error_at(call);
    }
    bool failed = false;
    // The loop goes on after a bad argument, so one pass reports the problems of all the
    // arguments. The failed flag only decides the result type.
    for (uint64_t i = 0; i < call->arg_count; i++) {
        ExprNode* arg = call->args[i];
        TypeRef* t = check_expr(c, arg, nullptr);
        // The argument's own error makes the call fail without a second message about its type.
        if (is_error(t)) {
            failed = true;
        } else if (!check_is_int_type(t) && t->kind != TYPE_POINTER) {
            type_free(check_error(c, arg->line, arg->column,
                                  "argument %zu to '%s' must be an integer or a pointer (it becomes a raw register value)",
                                  (size_t)(i + 1), name));
            failed = true;
        }
    }
    return failed ? error_at(call) : type_named("i64", call->line, call->column);
}

// The address of a peek or poke, or the port of a port access; false after an
// error.
bool check_access_target(Checker* c, ExprNode* arg, const char* name, bool is_port) {
    TypeRef* t = check_expr(c, arg, nullptr);
    if (is_error(t)) return false;
    if (is_port) {
        if (!check_is_int_type(t)) {
            type_free(check_error(c, arg->line, arg->column, "the port given to '%s' must be an integer (0 to 65535)",
                                  name));
            return false;
        }
        // Only a port written as a literal has a value known here: 65535 passes and 65536 is
        // refused. A port held in a variable gets the type check alone. Literals marked needs_u64
        // are refused whatever int_value compares as.
        if (arg->kind == EXPR_INT && (arg->needs_u64 || arg->int_value > 65535)) {
            type_free(check_error(c, arg->line, arg->column, "x86 I/O ports go from 0 to 65535 -- %lld isn't one",
                                  (long long)arg->int_value));
            return false;
        }
        return true;
    }
    // Unlike a port, an address may be a pointer as well as an integer, and its value is not
    // checked even when it is a literal.
    if (!check_is_int_type(t) && t->kind != TYPE_POINTER) {
        type_free(check_error(c, arg->line, arg->column, "the address given to '%s' must be an integer or a pointer",
                              name));
        return false;
    }
    return true;
}

// Reads take a target and give the unsigned type of their width, so peek16 gives u16. Writes take
// a target and a value of that same type, and give void.
TypeRef* check_access(Checker* c, ExprNode* call, const Access* b) {
    bool is_port = b->is_port;
    bool writes = b->writes;
    uint64_t wanted = writes ? 2 : 1;
    if (call->arg_count != wanted) return wrong_count(c, call, b->name, wanted);
    bool ok = check_access_target(c, call->args[0], b->name, is_port);
    // Eight bytes are enough for the longest name made here, "u64" and its terminator.
    char unsigned_name[8];
    snprintf(unsigned_name, sizeof unsigned_name, "u%d", b->bits);
    if (!writes) return ok ? type_named(unsigned_name, call->line, call->column) : error_at(call);

    TypeRef* want = type_named(unsigned_name, call->line, call->column);
    // The value is checked even if the target was wrong, so that both mistakes are reported at
    // once. Passing want as the expected type lets the value be checked as, for example, a u8 for
    // poke8.
    TypeRef* t = check_expr(c, call->args[1], want);
    if (is_error(t)) {
        ok = false;
    } else if (!check_coerce(&call->args[1], want)) {
        check_mismatch(c, call->args[1], want, "the value given to '%s'", b->name);
        ok = false;
    }
    // want is used for the check, the coercion and the message, so it can be freed only here. The
    // result is a separate type.
    type_free(want);
    return ok ? type_named("void", call->line, call->column) : error_at(call);
}

// Turns the file name in the string node into the path that was found, and types the call as a
// slice of u8. The file is opened to prove that it can be read, but its contents are not read
// here.
TypeRef* check_embed(Checker* c, ExprNode* call) {
    if (call->arg_count != 1 || call->args[0]->kind != EXPR_STRING) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column,
                              "embed takes one file name, written out in quotes: embed(\"logo.png\")"));
        return error_at(call);
    }
    ExprNode* arg = call->args[0];
    const char* literal = (const char*)arg->string_bytes;
    // A relative name is looked up from the folder of the source file being checked, not from the
    // working directory. With no current file, the main path serves as the base.
    const char* base = c->current_file ? c->current_file : c->main_path;
    const char* slash = base ? strrchr(base, '/') : nullptr;
    char* path;
    // A name starting with '/' is used as written, and so is a relative one when the base path has
    // no folder part.
    if (literal[0] != '/' && slash) {
        size_t folder = (size_t)(slash - base);
        // The 2 is for the '/' and the terminator. With base "src/app/main" and literal
        // "logo.png", folder is 7 and size is 7 + 8 + 2 = 17, which just holds "src/app/logo.png".
        size_t size = folder + strlen(literal) + 2;
        path = (char*)xmalloc(size);
        snprintf(path, size, "%.*s/%s", (int)folder, base, literal);
    } else {
        path = xstrdup(literal);
    }
    FILE* file = fopen(path, "rb");
    if (!file) {
        // The node keeps its original string on this path and is still checked, so that it has a
        // type. The message uses both literal and path, so path is freed after it.
        check_expr(c, arg, nullptr);
        type_free(check_error(c, arg->line, arg->column, "can't read '%s' to embed it (looked for %s)", literal, path));
        free(path);
        return error_at(call);
    }
    // The size serves only the message below; -1 stands for a failed seek.
    long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    fclose(file);
    // literal points into these bytes, so it must not be used from here on. The node then takes
    // over path, which is why path is not freed on this way out.
    free(arg->string_bytes);
    arg->string_length = strlen(path);
    arg->string_bytes = (uint8_t*)path;
    diag_info("embedding %s: %ld bytes", path, size);
    // Done after the swap, so the string is checked with its final bytes and length.
    check_expr(c, arg, nullptr);
    return type_slice(type_named("u8", call->line, call->column), call->line, call->column);
}

// Accepts any number of arguments, none included, as long as each is an integer literal from 0 to
// 255. So 255 passes, while 256 or a variable is refused, and each bad argument gets its own
// message.
TypeRef* check_asm_bytes(Checker* c, ExprNode* call) {
    bool failed = false;
    for (uint64_t i = 0; i < call->arg_count; i++) {
        ExprNode* arg = call->args[i];
        if (arg->kind == EXPR_INT && !arg->needs_u64 && arg->int_value >= 0 && arg->int_value <= 255) {
            if (is_error(check_expr(c, arg, nullptr))) failed = true;
            continue;
        }
        type_free(check_error(c, arg->line, arg->column,
                              "argument %zu to 'asm_bytes' must be a plain number from 0 to 255 (a literal "
                              "instruction byte, not a computed value)",
                              (size_t)(i + 1)));
        // Not checked, but typed, so that no node is left without a type.
        if (!arg->type) arg->type = type_error(arg->line, arg->column);
        failed = true;
    }
    return failed ? error_at(call) : type_named("void", call->line, call->column);
}

// Looks only at the form of the call: one string literal. The assembly text itself is not examined
// here.
TypeRef* check_asm(Checker* c, ExprNode* call) {
    if (call->arg_count != 1 || call->args[0]->kind != EXPR_STRING) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column, "'asm' takes exactly one literal string of assembly text"));
        return error_at(call);
    }
    if (is_error(check_expr(c, call->args[0], nullptr))) return error_at(call);
    return type_named("void", call->line, call->column);
}

// The result has the operand's own type, so a u8 gives a u8. It is a clone, separate from the type
// the operand was checked to have.
TypeRef* check_bit_not(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 1) return wrong_count(c, call, name, 1);
    TypeRef* t = check_expr(c, call->args[0], nullptr);
    if (is_error(t)) return error_at(call);
    if (!check_is_int_type(t)) {
        type_free(check_error(c, call->line, call->column, "'%s' works on integers only", name));
        return error_at(call);
    }
    return type_clone(t);
}

// The two operands may be integers of different types, and neither is checked with the other as
// its expected type. The result follows the value shifted: a u64 shifted by a u8 gives a u64.
TypeRef* check_shift(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 2) return wrong_count(c, call, name, 2);
    TypeRef* a = check_expr(c, call->args[0], nullptr);
    TypeRef* b = check_expr(c, call->args[1], nullptr);
    if (is_error(a) || is_error(b)) return error_at(call);
    if (!check_is_int_type(a) || !check_is_int_type(b)) {
        type_free(check_error(c, call->line, call->column, "'%s' works on integers only", name));
        return error_at(call);
    }
    return type_clone(a);
}

// Unlike a shift, both operands must end up with the same integer type, and no coercion is tried.
TypeRef* check_arithmetic(Checker* c, ExprNode* call, const char* name) {
    if (call->arg_count != 2) {
        check_call_args_plain(c, call);
        type_free(check_error(c, call->line, call->column, "'%s' takes 2 arguments", name));
        return error_at(call);
    }
    ExprNode* first = call->args[0];
    ExprNode* second = call->args[1];
    TypeRef *a, *b;
    // A literal on the left is checked after the right operand, so that it can take its type. In
    // wrap_add(1, x) with x a u8, x is checked first and 1 is then checked as a u8.
    if (check_is_number_literal(first) && !check_is_number_literal(second)) {
        b = check_expr(c, second, nullptr);
        a = check_expr(c, first, b);
    } else {
        a = check_expr(c, first, nullptr);
        // A literal on the right takes the left operand's type, which also covers two literals. An
        // operand that isn't a literal gets no expected type, so a difference shows up in the
        // comparison below.
        b = check_expr(c, second, check_is_number_literal(second) ? a : nullptr);
    }
    if (is_error(a) || is_error(b)) return error_at(call);
    if (!check_is_int_type(a) || !type_equal(a, b)) {
        type_free(check_error(c, call->line, call->column, "'%s' needs two integers of the same type", name));
        return error_at(call);
    }
    return type_clone(a);
}

// atomic_load, _store, _swap, _add and _compare_swap: a pointer to the cell,
// then as many values of the cell's type as the table's signature has.
TypeRef* check_atomic(Checker* c, ExprNode* call, BuiltinId id) {
    const BuiltinInfo* b = &builtin_table[id];
    // The table's param_count includes the pointer, so the values are arguments 1 to param_count -
    // 1.
    if (call->arg_count != b->param_count) return wrong_count(c, call, b->name, b->param_count);
    bool is_add = id == BUILTIN_ATOMIC_ADD;
    TypeRef* t = check_expr(c, call->args[0], nullptr);
    const TypeRef* cell = t && t->kind == TYPE_POINTER ? t->elem : nullptr;
    // A cell may hold an integer or a pointer, except for atomic_add, which takes integer cells
    // only.
    bool fits = cell && (check_is_int_type(cell) || (!is_add && cell->kind == TYPE_POINTER));
    if (is_error(t) || !fits) {
        if (!is_error(t)) {
            char text[160];
            check_type_text(t, text, sizeof text);
            type_free(check_error(c, call->line, call->column, "'%s' works through a pointer to an integer%s -- this is %s",
                                  b->name, is_add ? "" : " or a pointer", text));
        }
        // The cell's type isn't known, so the remaining arguments are checked without an expected
        // type. They still get types and report their own errors.
        for (uint64_t i = 1; i < call->arg_count; i++) check_expr(c, call->args[i], nullptr);
        return error_at(call);
    }
    // A copy of the cell's type, kept for the checks below and freed once the result has been
    // made.
    TypeRef* pointee = type_clone(cell);
    bool failed = false;
    for (uint64_t i = 1; i < call->arg_count; i++) {
        TypeRef* at = check_expr(c, call->args[i], pointee);
        if (is_error(at)) {
            failed = true;
        } else if (!check_coerce(&call->args[i], pointee)) {
            check_mismatch(c, call->args[i], pointee, "argument %zu to '%s'", (size_t)(i + 1), b->name);
            failed = true;
        }
    }
    // Only a pointer put into a cell matters to the lifetime check. A load stores nothing, and
    // atomic_add never gets here because it refuses pointer cells. The last argument is taken as
    // the value stored.
    if (!failed && pointee->kind == TYPE_POINTER && id != BUILTIN_ATOMIC_LOAD) {
        // The store through the cell, seen as `*cell = value`.
        ExprNode* place = expr_unary(OP_DEREF, call->args[0], call->line, call->column);
        place->type = type_clone(pointee);
        lifetime_check_assign(c, place, call->args[call->arg_count - 1], call->line, call->column);
        // The temporary node only borrows the call's pointer argument. It must be detached first,
        // or expr_free would free a node that the call still holds.
        place->operand = nullptr;
        expr_free(place);
    }
    // A store gives the no-value type and a compare-and-swap gives bool. Load, swap and add give
    // the cell's type.
    TypeRef* result;
    if (failed)
        result = error_at(call);
    else if (id == BUILTIN_ATOMIC_STORE)
        result = type_inferred(call->line, call->column);
    else if (id == BUILTIN_ATOMIC_COMPARE_SWAP)
        result = type_named("bool", call->line, call->column);
    else
        result = type_clone(pointee);
    type_free(pointee);
    return result;
}

}  // namespace

// Used mostly when a call is already refused. It goes through check_call_arg rather than
// check_expr, because a method call's object may have become argument 0 after being checked, and
// must not be checked again.
void check_call_args_plain(Checker* c, ExprNode* call) {
    for (uint64_t i = 0; i < call->arg_count; i++) check_call_arg(c, call, i, nullptr);
}

// Returns true when the built-in is handled here, even if the call was wrong; *result is then an
// error type. On false, *result is left untouched and no argument has been checked, so the caller
// can go on to the ordinary lookup by name. call->builtin must already be set.
bool check_builtin_call(Checker* c, ExprNode* call, const char* name, TypeRef** result) {
    BuiltinId id = call->builtin;
    switch (id) {
    case BUILTIN_SYSCALL0: case BUILTIN_SYSCALL1: case BUILTIN_SYSCALL2: case BUILTIN_SYSCALL3:
    case BUILTIN_SYSCALL4: case BUILTIN_SYSCALL5: case BUILTIN_SYSCALL6:
        *result = check_syscall(c, call, name, (uint64_t)builtin_syscall_arity(id));
        return true;
    case BUILTIN_PEEK8: case BUILTIN_PEEK16: case BUILTIN_PEEK32: case BUILTIN_PEEK64:
    case BUILTIN_POKE8: case BUILTIN_POKE16: case BUILTIN_POKE32: case BUILTIN_POKE64:
    case BUILTIN_PORT_IN8: case BUILTIN_PORT_IN16: case BUILTIN_PORT_IN32:
    case BUILTIN_PORT_OUT8: case BUILTIN_PORT_OUT16: case BUILTIN_PORT_OUT32: {
        Access access = access_of(id);
        *result = check_access(c, call, &access);
        return true;
    }
    case BUILTIN_EMBED:
        *result = check_embed(c, call);
        return true;
    case BUILTIN_ASM_BYTES:
        *result = check_asm_bytes(c, call);
        return true;
    case BUILTIN_ASM:
        *result = check_asm(c, call);
        return true;
    case BUILTIN_BIT_NOT:
        *result = check_bit_not(c, call, name);
        return true;
    case BUILTIN_SHIFT_LEFT: case BUILTIN_SHIFT_RIGHT:
        *result = check_shift(c, call, name);
        return true;
    case BUILTIN_WRAP_ADD: case BUILTIN_WRAP_SUB: case BUILTIN_WRAP_MUL:
    case BUILTIN_BIT_AND: case BUILTIN_BIT_OR: case BUILTIN_BIT_XOR:
        *result = check_arithmetic(c, call, name);
        return true;
    case BUILTIN_ATOMIC_LOAD: case BUILTIN_ATOMIC_STORE: case BUILTIN_ATOMIC_SWAP: case BUILTIN_ATOMIC_ADD:
    case BUILTIN_ATOMIC_COMPARE_SWAP:
        *result = check_atomic(c, call, id);
        return true;
    default:
        // Built-ins that do have a fixed signature end up here, along with the program's own
        // functions.
        return false;
    }
}

// Only reports: it returns nothing and does not stop the call from being checked. The tests are
// separate, so one call can get several messages.
void check_call_target(Checker* c, const ExprNode* call, const char* name) {
    const CheckerTarget* target = &c->target;
    int32_t line = call->line, column = call->column;
    BuiltinId id = call->builtin;
    // check_call_by_name runs this for ordinary functions too, so whatever id builtin_find gives
    // them must also be a valid index into the table.
    uint8_t flags = builtin_table[id].flags;
    // These four checks apply only while there is no current file, the case where check_embed
    // falls back on the main path. The thread and boot checks further down apply in the other
    // files too.
    if (target->freestanding && !c->current_file) {
        if (flags & BUILTIN_NEEDS_OS)
            type_free(check_error(c, line, column,
                                  "'%s' needs an operating system -- a freestanding program has no files, arguments or "
                                  "standard input; it reaches its hardware itself (peek/poke, port_in/port_out)",
                                  name));
        // The test is >= 0 and not > 0 because syscall0 has no parameters and is still a system
        // call.
        if (builtin_syscall_arity(id) >= 0)
            type_free(check_error(c, line, column,
                                  "'%s' calls into Linux -- a freestanding program has no operating system to call",
                                  name));
        // Output is allowed in a freestanding program once a system_write function can be found;
        // only its presence is checked here, not its signature. system_alloc below works the same
        // way for memory.
        if ((flags & BUILTIN_WRITES) && !check_func(c, "system_write"))
            type_free(check_error(c, line, column,
                                  "'%s' needs somewhere to write, and a freestanding program decides that itself: "
                                  "define fn system_write(stream: i32, bytes: *u8, count: usize) (stream 1 is output, "
                                  "2 is errors)",
                                  name));
        if ((flags & BUILTIN_ALLOCATES) && !check_func(c, "system_alloc"))
            type_free(check_error(c, line, column,
                                  "'%s' needs memory, and a freestanding program provides it itself: define fn "
                                  "system_alloc(size: usize): *u8 (and, if blocks should be given back, fn "
                                  "system_free(block: *u8))",
                                  name));
    }
    bool threads = id == BUILTIN_THREAD_START || id == BUILTIN_THREAD_WAIT;
    // Freestanding is tested before the pointer size, so a 32-bit freestanding target gets one
    // message about threads, not two.
    if (threads && target->freestanding)
        type_free(check_error(c, line, column, "'%s': threads are for 64-bit Linux and Windows programs so far%s", name,
                              " -- a freestanding program has no operating system to run them"));
    else if (threads && target->pointer_bits == 32)
        type_free(check_error(c, line, column, "'%s': threads are for 64-bit Linux and Windows programs so far%s", name,
                              " (this is a 32-bit target)"));
    // The opposite of the checks above: these two built-ins are refused on targets that are not
    // freestanding.
    if (!target->freestanding && (id == BUILTIN_BOOT_MAGIC || id == BUILTIN_BOOT_INFO))
        type_free(check_error(c, line, column,
                              "'%s' is for the freestanding targets: it's what the loader handed the program when it "
                              "started",
                              name));
}
