// The server library; its modules sit beside this file.
