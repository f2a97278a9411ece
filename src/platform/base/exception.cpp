/*
 * Finds a name and a text for a std::exception by testing its run-time type.
 */
#include "platform/base/exception.h"

#include <typeinfo>

std::string exceptionClassName(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Exception *>(&e))
        return ours->ClassName();
    // Derived types match too, such as std::bad_array_new_length.
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return "EOutOfMemory";
    return "Exception";
}

std::string exceptionMessage(const std::exception &e)
{
    if (auto *ours = dynamic_cast<const Exception *>(&e))
        return ours->Message();
    // Copied into the returned string, so the text outlives e.
    return e.what();
}
