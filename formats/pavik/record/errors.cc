#include "formats/pavik/record/errors.h"

namespace kelto::pavik::record {

const errors::Error ErrNotAnIOSeeker =
    errors::New("record: reader does not implement io.Seeker");
const errors::Error ErrNoLastRecord =
    errors::New("record: no last record exists");
const errors::Error ErrBlockAppearsZeroed =
    errors::New("record: block appears to be zeroed");

}  // namespace kelto::pavik::record
