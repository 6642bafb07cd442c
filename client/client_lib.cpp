// The client library; its modules sit beside this file.
