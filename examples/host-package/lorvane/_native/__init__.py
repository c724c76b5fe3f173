"""Native parts: the kavri module and the zebdochandler library it loads."""
