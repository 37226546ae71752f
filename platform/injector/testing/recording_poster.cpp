// The fake is header-only; this file gives its library a translation unit.
#include "platform/injector/testing/recording_poster.hpp"
