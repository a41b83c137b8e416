// Media types of the files the handler serves: the few types that browsers
// insist on and that the message layer's table (http_mime_type) lacks are
// looked up here first, then that table.
//
// Pure functions over constant tables; safe from any thread.
#pragma once

// The Content-Type of a file by the extension after the last '.' of path,
// case-insensitive; static text, "application/octet-stream" when unknown.
const char *files_media_type(const char *path);
