#pragma once
// Archive transfers: many small files move as one stream. A download is packed by the server's tar
// into one .tar.gz in its /tmp, fetched over SFTP and kept packed; an upload is a tar stream
// written straight into the server's "tar -xf -". Both are transfer jobs (Manager::TarDownload,
// Manager::TarUpload) with the same events, pause and cancel as the plain ones.

#include <string>
#include <vector>

namespace kelvane::sftp {

// The local file name of an archive download: "data.tar.gz" for one item, the common folder's name
// for several ("log.tar.gz"), "打包_2项.tar.gz" when that folder is "/" or "."; the server's root
// alone is named after `host`.
std::string archive_name(const std::vector<std::string>& remotePaths, const std::string& host);

// The command that packs `names` (base names inside `parent`) into a new /tmp/sterrow-*.tar.gz and
// prints its path first, behind the marker "tmp". Every name is quoted and follows "--", so none can be read as an option.
std::string pack_command(const std::string& parent, const std::vector<std::string>& names);

}  // namespace kelvane::sftp
