// Coroutines written in C++.
//
// A coroutine is a step function and a list of locals. The first `send`
// runs step 0; a step either finishes (returns the result) or awaits an
// awaitable (`return frame.await_(awaitable, next_state)`), after which the
// step function runs again in `next_state` with the awaited result. The object
// is registered as a collections.abc.Coroutine, so asyncio runs it, and it
// can be awaited from Python coroutines like any other.
//
// send, throw, close and __await__ behave in every state as they do on an
// `async def` coroutine: a step function that calls back into its own
// coroutine (close() from inside itself) gets ValueError("coroutine already
// executing"), and a finished coroutine is never run again. A step that
// awaits with `catch_errors` sees GeneratorExit when the coroutine is closed
// at that await, as a `try` around an `await` would. The locals are released
// when the coroutine finishes.
#pragma once

#include "runtime/py.h"

namespace vemo::rt {

struct CoroutineObject;

class Frame {
  public:
    explicit Frame(CoroutineObject* co) : co_(co) {}
    // Where the step function resumes.
    int state() const;
    // The coroutine's locals, given at creation and free to change.
    nb::handle local(size_t i) const;
    void set_local(size_t i, nb::handle value) const;
    // Suspends on `awaitable`; the step function is called again in `next`.
    // With `catch_errors`, an exception from the awaitable resumes the step
    // function with `failed()` true and the exception as its value instead of
    // ending the coroutine.
    nb::object await_(nb::handle awaitable, int next, bool catch_errors = false) const;
    bool failed() const;

  private:
    CoroutineObject* co_;
};

// value: None on the first step, else the awaited result (or exception).
using Step = nb::object (*)(Frame& frame, nb::handle value);

nb::object make_coroutine(Step step, nb::handle locals_list, nb::handle name,
                          nb::handle qualname);

// Readies the type and registers it with collections.abc.Coroutine.
void init_coroutine_type();

}  // namespace vemo::rt
