#include "platform/net/socketerror.h"
