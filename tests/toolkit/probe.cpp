// A test-only extension module that exposes the runtime toolkit's pieces to
// pytest, so the toolkit is tested on its own, before any library module
// relies on it. It is built by the tests, never shipped.
#include <nanobind/nanobind.h>

#include "runtime/runtime.h"

#include <sys/mman.h>
#include <ucontext.h>

namespace {

using namespace vemo::rt;

nb::handle builtin(const char* name) {
    return PyDict_GetItemString(PyEval_GetBuiltins(), name);
}

// All parameter kinds: (a, /, b, c=3, *args, d, e=5, **kwargs) -> a tuple of
// what was bound, in order.
nb::object echo(Args& a) {
    nb::list out;
    for (size_t i = 0; i < a.size(); ++i) out.append(a[i]);
    return nb::tuple(out);
}

nb::object return_data(Args& a) { return nb::borrow(a.data()); }

// Calls its argument; every error passes through unchanged.
nb::object call_through(Args& a) { return a[0](); }

// Calls its argument and answers "caught" for a KeyError; other errors pass.
nb::object catch_key_error(Args& a) {
    try {
        return a[0]();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return nb::str("caught");
    }
}

// Calls its argument and raises RuntimeError("wrapped") from what it raised.
nb::object wrap_error(Args& a) {
    try {
        return a[0]();
    } catch (nb::python_error& e) {
        raise_from(e, PyExc_RuntimeError, "wrapped");
    }
}

nb::object throw_cpp(Args&) { throw std::runtime_error("boom"); }

// Depth of nested lists, guarded against self-containing structures.
size_t depth(nb::handle obj) {
    if (!PyList_Check(obj.ptr())) return 0;
    RecursionGuard guard(" in depth");
    size_t best = 0;
    for (nb::handle item : nb::borrow<nb::list>(obj)) best = std::max(best, depth(item));
    return best + 1;
}
nb::object list_depth(Args& a) { return nb::int_(depth(a[0])); }

// Base methods.
nb::object base_new(Args& a) {
    nb::object self = a.super_attr(a[0], VEMO_ID("__new__"))(a[0]);
    self.attr("made_by_new") = nb::bool_(true);
    return self;
}
nb::object base_init(Args& a) {
    a[0].attr("value") = a[1];
    return nb::none();
}
nb::object base_describe(Args& a) {
    return nb::str("base:{}").attr("format")(a[0].attr("value"));
}
nb::object base_kind(Args& a) { return a[0].attr("__name__"); }
nb::object base_twice(Args& a) { return a[0] * nb::int_(2); }
nb::object base_doubled(Args& a) { return a[0].attr("value") * nb::int_(2); }
nb::object base_abstract(Args&) { return nb::none(); }

// Coroutines. add_after(awaitable, x): awaits, returns the result + x.
nb::object add_after_step(Frame& f, nb::handle value) {
    if (f.state() == 0) return f.await_(f.local(0), 1);
    return nb::borrow(value) + nb::borrow(f.local(1));
}
nb::object add_after(Args& a) {
    return make_coroutine(add_after_step, nb::make_tuple(a[0], a[1]), nb::str("add_after"),
                          nb::str("add_after"));
}

// catch_after(awaitable): awaits; an error comes back as ("caught", exc).
nb::object catch_after_step(Frame& f, nb::handle value) {
    if (f.state() == 0) return f.await_(f.local(0), 1, true);
    if (f.failed()) return nb::make_tuple("caught", value);
    return nb::make_tuple("ok", value);
}
nb::object catch_after(Args& a) {
    return make_coroutine(catch_after_step, nb::make_tuple(a[0]), nb::str("catch_after"),
                          nb::str("catch_after"));
}

// value_now(x): finishes at its first step without awaiting.
nb::object value_now_step(Frame& f, nb::handle) { return nb::borrow(f.local(0)); }
nb::object value_now(Args& a) {
    return make_coroutine(value_now_step, nb::make_tuple(a[0]), nb::str("value_now"),
                          nb::str("value_now"));
}

// text_of(obj): the C++ text, handed back as bytes so escapes can be seen.
nb::object text_bytes(Args& a) {
    std::string text = text_of(a[0]);
    return nb::bytes(text.data(), text.size());
}


// with_block(manager, body, *, keep_body_error=False): `with manager as value:
// return body(value)`; with keep_body_error, an Exception of __exit__ does not
// replace the body's error.
nb::object with_value(Args& a) {
    nb::handle body = a[1];
    auto call = [&](nb::handle value) { return body(value); };
    if (truthy(a[2])) return with_block(a[0], ExitError::KeepsBodyError, call);
    return with_block(a[0], call);
}

// The same with _thread.RLock as the known manager type.
nb::object with_known_rlock(Args& a) {
    nb::object rlock = import_from("_thread", "RLock");
    nb::object methods = rlock.attr("__dict__");
    nb::object enter = methods["__enter__"], exit = methods["__exit__"], release = methods["release"];
    const KnownManager known{rlock.ptr(), enter.ptr(), exit.ptr(), release.ptr()};
    nb::handle body = a[1];
    return with_block(a[0], known, [&](nb::handle value) { return body(value); });
}

// A body that throws a C++ exception; the body returns nothing.
nb::object with_cpp_error(Args& a) {
    return with_block(a[0], [](nb::handle) { throw std::runtime_error("boom"); });
}

// call_on_own_stack(fn): fn() run on a stack of its own, mapped apart from
// the thread's, as a fiber library runs code.
struct OwnStackCall {
    PyObject* fn;
    PyObject* result;
    ucontext_t caller;
};
thread_local OwnStackCall* own_stack_call = nullptr;

void own_stack_entry() { own_stack_call->result = PyObject_CallNoArgs(own_stack_call->fn); }

nb::object call_on_own_stack(Args& a) {
    constexpr size_t size = 4 << 20;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
    if (stack == MAP_FAILED) throw std::runtime_error("mmap failed");
    OwnStackCall call{a[0].ptr(), nullptr, {}};
    ucontext_t fiber;
    getcontext(&fiber);
    fiber.uc_stack.ss_sp = stack;
    fiber.uc_stack.ss_size = size;
    fiber.uc_link = &call.caller;
    makecontext(&fiber, own_stack_entry, 0);
    own_stack_call = &call;
    swapcontext(&call.caller, &fiber);
    own_stack_call = nullptr;
    munmap(stack, size);
    if (!call.result) throw nb::python_error();
    return nb::steal(call.result);
}

}  // namespace

NB_MODULE(vemo_toolkit_probe, m) {
    init_function_type();
    init_coroutine_type();
    nb::handle int_t = builtin("int");
    nb::handle str_t = builtin("str");
    nb::object name = m.attr("__name__");

    m.attr("echo") = FunctionBuilder("echo", echo)
                         .module(name)
                         .doc("Echo the bound arguments.")
                         .posonly("a").ann(int_t)
                         .param("b")
                         .param("c").def(nb::int_(3))
                         .varargs("args")
                         .kwonly("d").ann(str_t)
                         .kwonly("e").def(nb::int_(5))
                         .varkw("kwargs")
                         .returns(builtin("tuple"))
                         .build();
    m.attr("two") = FunctionBuilder("two", echo).module(name).param("x").param("y").build();
    m.attr("fresh") = FunctionBuilder("fresh", return_data).module(name).data(nb::str("payload")).build();
    m.attr("call_through") = FunctionBuilder("call_through", call_through).module(name).param("fn").build();
    m.attr("catch_key_error") = FunctionBuilder("catch_key_error", catch_key_error).module(name).param("fn").build();
    m.attr("wrap_error") = FunctionBuilder("wrap_error", wrap_error).module(name).param("fn").build();
    m.attr("throw_cpp") = FunctionBuilder("throw_cpp", throw_cpp).module(name).build();
    m.attr("list_depth") = FunctionBuilder("list_depth", list_depth).module(name).param("obj").build();
    m.attr("add_after") = FunctionBuilder("add_after", add_after).module(name).coroutine()
                              .param("awaitable").param("x").build();
    m.attr("catch_after") = FunctionBuilder("catch_after", catch_after).module(name).coroutine()
                                .param("awaitable").build();
    m.attr("value_now") = FunctionBuilder("value_now", value_now).module(name).coroutine()
                              .param("x").build();
    m.attr("with_block") = FunctionBuilder("with_block", with_value).module(name)
                               .param("manager").param("body")
                               .kwonly("keep_body_error").def(nb::bool_(false)).build();
    m.attr("with_known_rlock") = FunctionBuilder("with_known_rlock", with_known_rlock).module(name)
                                     .param("manager").param("body").build();
    m.attr("with_cpp_error") = FunctionBuilder("with_cpp_error", with_cpp_error).module(name)
                                   .param("manager").build();
    m.attr("call_on_own_stack") = FunctionBuilder("call_on_own_stack", call_on_own_stack).module(name)
                                      .param("fn").build();
    m.attr("text_of") = FunctionBuilder("text_of", text_bytes).module(name).param("obj").build();

    nb::object abc = import("abc");
    m.attr("Base") =
        ClassBuilder("Base", m)
            .base(abc.attr("ABC"))
            .doc("A class built from C++.")
            .annotation("value", int_t)
            .attr("kind_label", nb::str("base"))
            .method(FunctionBuilder("__new__", base_new).param("cls").varargs("args").varkw("kwargs"))
            .method(FunctionBuilder("__init__", base_init).param("self").param("value").ann(int_t))
            .method(FunctionBuilder("describe", base_describe).doc("Describe.").param("self"))
            .class_method(FunctionBuilder("kind", base_kind).param("cls"))
            .static_method(FunctionBuilder("twice", base_twice).param("x"))
            .property(FunctionBuilder("doubled", base_doubled).param("self"))
            .method(FunctionBuilder("must", base_abstract).param("self"), true)
            .build();
}
