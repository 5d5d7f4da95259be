// The module package: operations shared by the command line, the worker and the API host.
