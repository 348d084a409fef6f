// What the key and the certificate for signing hold, read as the signing tool reads them.
#pragma once

#include "image/host.h"

namespace boot::host {

// Fails, naming the file and saying what to give instead, unless `key` holds an unencrypted private key in
// PEM form, `cert` an X.509 certificate in PEM form, and the key is that certificate's. One file may hold
// both.
void check_key_files(const path& key, const path& cert);

}  // namespace boot::host
