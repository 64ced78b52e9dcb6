// The service program's event-log message table.
#include "WindowsService/NTServMsg.h"

// A row keeps its id and text in every build, and rows are only added: a
// service of one build writes its events while another build's program may
// stand at its path.
const platform::MessageTableEntry kNTServMessages[] = {
    {EVMSG_INSTALLED, "The %1 service was installed.\r\n"},
    {EVMSG_REMOVED, "The %1 service was removed.\r\n"},
    {EVMSG_NOTREMOVED, "The %1 service could not be removed.\r\n"},
    {EVMSG_CTRLHANDLERNOTINSTALLED, "The control handler could not be installed.\r\n"},
    {EVMSG_FAILEDINIT, "The initialization process failed.\r\n"},
    {EVMSG_STARTED, "The service was started.\r\n"},
    {EVMSG_BADREQUEST, "The service received an unsupported request.\r\n"},
    {EVMSG_DEBUG, "Debug: %1\r\n"},
    {EVMSG_STOPPED, "The service was stopped.\r\n"},
    {EVMSG_DIRECTORENDED, "The director of the %1 service ended while no stop was asked: %2.\r\n"},
    {EVMSG_DIRECTORENDEDBYSTOP, "The director of the %1 service did not stop when asked: %2.\r\n"},
    {EVMSG_DIRECTORNOTSTARTED, "The %1 service could not start its director: %2.\r\n"},
};

const size_t kNTServMessageCount = sizeof kNTServMessages / sizeof kNTServMessages[0];
