"""Print the folders of oneMKL's static libraries and of its C headers, and
the licence files that must travel with a module that links it in.

The wheels mkl-static and mkl-include put their files under the prefix of the
environment they are installed into; inside pip's isolated build environment
that prefix is a temporary folder, so the files are located through the
installed distributions' own file lists rather than a fixed path.
"""
import importlib.metadata as metadata
import pathlib
import sys


def folder_of(distribution, file_name):
    try:
        dist = metadata.distribution(distribution)
    except metadata.PackageNotFoundError:
        return None
    for entry in dist.files or ():
        if entry.name == file_name:
            return pathlib.Path(dist.locate_file(entry)).resolve().parent
    return None


def main():
    lib = folder_of("mkl-static", "libmkl_core.a")
    include = folder_of("mkl-include", "mkl_cblas.h")
    if lib is None or include is None:
        sys.exit("oneMKL not found: install the packages mkl-static and mkl-include")
    licence = folder_of("mkl-static", "LICENSE.txt")
    notices = folder_of("mkl-static", "third-party-programs.txt")
    if licence is None or notices is None:
        sys.exit("oneMKL's licence files not found in the package mkl-static")
    print(f"{lib};{include};{licence / 'LICENSE.txt'};{notices / 'third-party-programs.txt'}", end="")


main()
