#include "platform/net/wsocketclient.h"
