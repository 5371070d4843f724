/*
 * Lets Java create and free a default-constructed hook bus.
 */
#include "com_pelnor_zelk_hooks_ZELKHookBus.h"
#include "hooks/hook_bus.hpp"
#include "jni_frame.hpp"

ZELK_JNI_NEW_FREE(com_pelnor_zelk_hooks_ZELKHookBus, zelk::ZELKHookBus, zelk::ZELKHookBus{})
