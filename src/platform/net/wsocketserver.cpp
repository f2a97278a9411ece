#include "platform/net/wsocketserver.h"
