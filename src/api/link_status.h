// The link status query behind PCI_Status.
#pragma once

namespace api {

// The negotiated link of board 0: speed value + lanes / 100 (4.08 is
// 5.0 GT/s on eight lanes). -1.0 when the library cannot be opened, -2.0
// with no board, kLinkStatusBusy (-3.0) at once when a RunStream session or
// another PCI_Status is between its open and close. Prints nothing itself.
float QueryLinkStatus();

}  // namespace api
