#include "platform/net/linebuffer.h"
