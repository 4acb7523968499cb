"""The build backend of the Python module kiv (PEP 517), in the tree and needing nothing to be
installed: it runs CMake on the repository to build the extension kiv._kiv over libkiv.a and
writes the wheel itself.  Used by `pip install ./python` and by `pip install .` at the root.

KIV_PYTHON_BUILD_DIR names a build directory to keep between builds (a fresh temporary one
otherwise); KIV_PYTHON_JOBS the number of compile jobs (3 by default).
"""
import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "kiv"
PACKAGE_FILES = ("__init__.py", "__init__.pyi", "py.typed")


def _root():
    """The repository: the directory being built, or the one above python/."""
    here = os.path.abspath(os.getcwd())
    for candidate in (here, os.path.dirname(here)):
        if os.path.isfile(os.path.join(candidate, "CMakeLists.txt")) and \
                os.path.isfile(os.path.join(candidate, "python", "src", "kivmodule.c")):
            return candidate
    raise RuntimeError(f"kiv_build: no kiv source tree at {here} or above it")


def _version(root):
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        found = re.search(r"project\(kiv VERSION ([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("kiv_build: no version in CMakeLists.txt")
    return found.group(1)


def _tag():
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{python}-{python}-{platform}"


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\n"
            "Summary: Reading and writing .kvz archives (kiv's C library)\nLicense: MIT\n"
            "Requires-Python: >=3.10\n")


def _dist_info(version):
    return f"{NAME}-{version}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    version = _version(_root())
    info = os.path.join(metadata_directory, _dist_info(version))
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(_metadata(version))
    return _dist_info(version)


def _build_extension(root):
    build = os.environ.get("KIV_PYTHON_BUILD_DIR") or tempfile.mkdtemp(prefix="kiv-python-build-")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", root, "-B", build, *generator, "-DCMAKE_BUILD_TYPE=Release", "-DKIV_TESTS=OFF",
                    "-DKIV_PYTHON=ON", f"-DKIV_PYTHON_INCLUDE={sysconfig.get_paths()['include']}",
                    f"-DKIV_PYTHON_SUFFIX={sysconfig.get_config_var('EXT_SUFFIX')}"],
                   check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", build, "--target", "kiv_python", "-j",
                    os.environ.get("KIV_PYTHON_JOBS", "3")], check=True, stdout=sys.stderr)
    return os.path.join(build, "python", "_kiv" + sysconfig.get_config_var("EXT_SUFFIX"))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    root = _root()
    version = _version(root)
    extension = _build_extension(root)
    files = {f"{NAME}/{name}": open(os.path.join(root, "python", NAME, name), "rb").read() for name in PACKAGE_FILES}
    files[f"{NAME}/{os.path.basename(extension)}"] = open(extension, "rb").read()
    info = _dist_info(version)
    files[f"{info}/METADATA"] = _metadata(version).encode()
    files[f"{info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: kiv_build\nRoot-Is-Purelib: false\n"
                              f"Tag: {_tag()}\n").encode()
    files[f"{info}/top_level.txt"] = f"{NAME}\n".encode()
    record = [_record_line(path, data) for path, data in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = f"{NAME}-{version}-{_tag()}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if path.endswith(".so") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    """The repository's sources (what git tracks when it can tell, else the tree without builds)."""
    root = _root()
    version = _version(root)
    base = f"{NAME}-{version}"
    try:
        names = subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True, capture_output=True).stdout
        paths = [p for p in names.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        paths = []
        for folder, dirs, found in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            paths += [os.path.relpath(os.path.join(folder, f), root) for f in found]
    sdist = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist), "w:gz") as tar:
        for path in sorted(paths):
            tar.add(os.path.join(root, path), arcname=f"{base}/{path}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(version).encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return sdist
