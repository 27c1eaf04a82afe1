// Everything a module file needs from the toolkit.
#pragma once

#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/klass.h"
#include "runtime/module.h"
#include "runtime/py.h"
#include "runtime/with.h"
