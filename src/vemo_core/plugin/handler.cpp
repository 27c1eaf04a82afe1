// vemo_core.plugin.handler: the abstract base of the host's plugin handlers.
//
// The operations are class methods that take the handler object as an
// explicit `instance` argument, because the manager calls them through the
// handler's class: type(handler).initialize_plugin(handler, plugin).
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Shared by create_injections and initialize_plugin: each base version accepts whatever arguments
// it is given and returns None.
nb::object do_nothing(Args&) { return nb::none(); }

// The inherited coroutine body: runs initialize_plugin synchronously and
// drops its result unawaited.
nb::object ainitialize_step(Frame& frame, nb::handle) {
    // The locals are (cls, instance, plugin) as packed by ainitialize_plugin, so this runs
    // cls.initialize_plugin(instance, plugin). Because the lookup goes through cls, a subclass's
    // own initialize_plugin is the one reached.
    frame.local(0).attr(VEMO_ID("initialize_plugin"))(frame.local(1), frame.local(2));
    return nb::none();
}

// a[0], a[1] and a[2] are cls, instance and plugin. Packing them into the coroutine's locals means
// that calling ainitialize_plugin only builds the coroutine, and initialize_plugin runs when the
// coroutine is driven.
nb::object ainitialize_plugin(Args& a) {
    nb::object locals = nb::make_tuple(a[0], a[1], a[2]);
    return make_coroutine(ainitialize_step, locals, VEMO_ID("ainitialize_plugin"),
                          nb::str("PluginHandler.ainitialize_plugin"));
}

void exec(nb::handle m) {
    set_doc(m, "Plugin handler contract.\n\n"
               "A handler supplies the services of the plugins bound to it and\n"
               "initialises each of them once it has been created.");
    // ABC, abstractmethod, Any, Dict and Type are set as module attributes, so they are reachable
    // from the module the way a Python source module's imports would be.
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::object typing = import("typing");
    for (const char* name : {"Any", "Dict", "Type"}) m.attr(name) = typing.attr(name);
    nb::object any = typing.attr("Any");
    // The return annotation of create_injections is Dict[Type[Any], Any]: a mapping from a service
    // class to the service object, for example {SomeService: SomeService()}.
    nb::object injections =
        typing.attr("Dict")[nb::make_tuple(typing.attr("Type")[any], any)];
    nb::handle none = Py_None;

    // Each of the three operations is registered as a class method whose first parameter is cls.
    // The handler object is passed explicitly as instance, so the class attribute is called with
    // the handler first.
    m.attr("PluginHandler") =
        ClassBuilder("PluginHandler", m)
            .base(abc.attr("ABC"))
            .doc("Abstract base of plugin handlers.\n\n"
                 "Subclasses override create_injections and initialize_plugin, keeping them\n"
                 "class methods that receive the handler object as `instance`.")
            .class_method(FunctionBuilder("create_injections", do_nothing)
                              .doc("Return the services, by type, that this handler's plugins "
                                   "receive.")
                              .param("cls")
                              .param("instance").ann(any)
                              .returns(injections),
                          true)
            .class_method(FunctionBuilder("initialize_plugin", do_nothing)
                              .doc("Initialise a plugin created for this handler.")
                              .param("cls")
                              .param("instance").ann(any)
                              .param("plugin").ann(any)
                              .returns(none),
                          true)
            .class_method(FunctionBuilder("ainitialize_plugin", ainitialize_plugin)
                              .doc("Initialise a plugin asynchronously.\n\n"
                                   "By default this calls initialize_plugin once.")
                              .coroutine()
                              .param("cls")
                              .param("instance").ann(any)
                              .param("plugin").ann(any)
                              .returns(none))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.plugin.handler", exec)
