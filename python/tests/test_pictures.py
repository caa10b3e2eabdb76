"""Pictures in: arrays of any layout, PIL images and paths give the histogram of the same pixels;
anything else is refused before the library computes."""
import subprocess

import numpy as np
import pytest
from PIL import Image

import tesk
from conftest import SAMPLE, random_picture, same_histogram

SPEC = "Lx(1,8)+Ly(1,8)+L(1,4)"


@pytest.fixture(scope="module")
def system():
    return tesk.System(SPEC)


@pytest.fixture(scope="module")
def rgb():
    return random_picture(23, 31, 3, seed=3)


# Each case: a view of the same pixels in another layout, and the contiguous RGB picture it shows.
LAYOUTS = {
    "sliced": lambda p: (np.pad(p, ((2, 3), (4, 1), (0, 0)))[2:-3, 4:-1], p),
    "every_other_column": lambda p: (np.repeat(p, 2, axis=1)[:, ::2], p),
    "transposed": lambda p: (np.ascontiguousarray(p.transpose(1, 0, 2)).transpose(1, 0, 2), p),
    "fortran_order": lambda p: (np.asfortranarray(p), p),
    "flipped_rows": lambda p: (p[::-1], np.ascontiguousarray(p[::-1])),
    "flipped_both": lambda p: (p[::-1, ::-1], np.ascontiguousarray(p[::-1, ::-1])),
    "channels_reversed_view": lambda p: (np.ascontiguousarray(p[..., ::-1])[..., ::-1], p),
    "planar": lambda p: (np.ascontiguousarray(p.transpose(2, 0, 1)).transpose(1, 2, 0), p),
    "rgba": lambda p: (np.concatenate([p, np.full(p.shape[:2] + (1,), 7, np.uint8)], axis=2), p),
}


@pytest.mark.parametrize("name", sorted(LAYOUTS))
def test_strided_views_match_a_contiguous_copy(system, rgb, name):
    view, expected = LAYOUTS[name](rgb)
    assert not view.flags.c_contiguous or name == "rgba"
    assert same_histogram(system.histogram(view), system.histogram(np.ascontiguousarray(expected)))


@pytest.mark.parametrize("channels", [3, 4])
def test_bgr_arrays_as_opencv_gives_them(system, rgb, channels):
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    if channels == 4:
        bgr = np.concatenate([bgr, np.full(bgr.shape[:2] + (1,), 255, np.uint8)], axis=2)
    # The intensity does not see the order of the colours (the library's own test checks the
    # bytes); an alpha byte read as a colour would change it.
    assert same_histogram(system.histogram(bgr, bgr=True), system.histogram(rgb))


def test_grey_array_is_its_own_intensity(system):
    grey = random_picture(20, 26, seed=5)
    as_rgb = np.repeat(grey[..., None], 3, axis=2)
    assert same_histogram(system.histogram(grey), system.histogram(as_rgb))
    assert same_histogram(system.histogram(grey.T.copy().T), system.histogram(grey))


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "P", "1"])
def test_pil_images_read_through_their_mode(system, rgb, mode):
    image = Image.fromarray(rgb).convert(mode)
    reference = np.asarray(image.convert("L" if mode in ("L", "1") else "RGB"))
    assert same_histogram(system.histogram(image), system.histogram(reference))


def test_paths_read_pnm_and_png_like_arrays(system, rgb, tmp_path):
    Image.fromarray(rgb).save(tmp_path / "p.png")
    Image.fromarray(rgb).save(tmp_path / "p.ppm")
    Image.fromarray(rgb[..., 0]).save(tmp_path / "g.png")
    reference = system.histogram(rgb)
    assert same_histogram(system.histogram(str(tmp_path / "p.png")), reference)
    assert same_histogram(system.histogram(tmp_path / "p.ppm"), reference)   # os.PathLike
    assert same_histogram(system.histogram(str(tmp_path / "g.png")), system.histogram(rgb[..., 0].copy()))
    sample = np.asarray(Image.open(SAMPLE))
    assert same_histogram(system.histogram(SAMPLE), system.histogram(sample))


# Each case: the picture, the exception, a word its message must hold.
REFUSED = {
    "float_dtype": (np.zeros((8, 8)), TypeError, "uint8"),
    "int16_dtype": (np.zeros((8, 8), np.int16), TypeError, "uint8"),
    "bool_dtype": (np.zeros((8, 8), bool), TypeError, "uint8"),
    "one_dimension": (np.zeros(64, np.uint8), ValueError, "H x W"),
    "two_channels": (np.zeros((8, 8, 2), np.uint8), ValueError, "H x W x 3"),
    "four_dimensions": (np.zeros((2, 8, 8, 3), np.uint8), ValueError, "H x W"),
    "no_rows": (np.zeros((0, 8), np.uint8), ValueError, "empty"),
    "no_columns": (np.zeros((8, 0, 3), np.uint8), ValueError, "empty"),
    "a_list": ([[1, 2], [3, 4]], TypeError, "list"),
    "none": (None, TypeError, "NoneType"),
    "pil_16_bit": (Image.new("I;16", (8, 8)), TypeError, "I;16"),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_wrong_pictures_are_refused_by_name(system, name):
    picture, exception, word = REFUSED[name]
    with pytest.raises(exception, match=word.replace("+", r"\+")):
        system.histogram(picture)
    with pytest.raises(exception):
        system.maps(picture)


def test_unreadable_paths_and_borders(system, tmp_path):
    (tmp_path / "text.ppm").write_bytes(b"P3\n2 2\n255\n0 0 0 0\n")
    (tmp_path / "short.pgm").write_bytes(b"P5\n4 4\n255\nab")
    (tmp_path / "moving.gif").write_bytes(b"GIF89a\x01\x00\x01\x00")
    (tmp_path / "empty.png").write_bytes(b"")
    cases = {
        str(tmp_path / "missing.png"): "no such file",
        str(tmp_path): "is a folder",
        str(tmp_path / "text.ppm"): "truncated",
        str(tmp_path / "short.pgm"): "truncated",
        str(tmp_path / "moving.gif"): "GIF",
        str(tmp_path / "empty.png"): "empty file",
    }
    for path, reason in cases.items():
        with pytest.raises(ValueError, match=reason) as raised:
            system.histogram(path)
        assert str(raised.value).startswith(path + ": ")
    small = random_picture(8, 30, seed=1)
    with pytest.raises(ValueError, match="8x30|30x8"):
        system.histogram(small)                      # default border 4 leaves 0 rows
    with pytest.raises(ValueError, match="negative"):
        system.histogram(small, border=-1)
    with pytest.raises(TypeError, match="border"):
        system.histogram(small, border=1.5)
    for fraction in (float("nan"), -0.1, 1.5):      # a fraction of the counted pixels, as the tool's --filter
        with pytest.raises(ValueError, match="fraction from 0 to 1"):
            system.histogram(small, border=0, filter=fraction)


def _pnm(header, samples, plain=False, big=False):
    if plain:
        return header + " ".join(str(int(v)) for v in np.ravel(samples)).encode() + b"\n"
    return header + np.asarray(samples, dtype=">u2" if big else np.uint8).tobytes()


def _pam(samples, depth, tupltype):
    h, w = samples.shape[:2]
    header = f"P7\nWIDTH {w}\nHEIGHT {h}\nDEPTH {depth}\nMAXVAL 255\nTUPLTYPE {tupltype}\nENDHDR\n"
    return header.encode() + samples.astype(np.uint8).tobytes()


def _exif_jpeg(rgb, path):
    exif = Image.Exif()
    exif[0x0112] = 6   # stored turned a quarter left: viewers turn it right
    Image.fromarray(rgb).save(path, format="JPEG", quality=95, exif=exif)


# Each case: a file of a kind the tool reads, written from a picture 23 x 31 (H x W).
KINDS = {
    "pgm_16_bit": lambda rgb, p: p.write_bytes(_pnm(b"P5\n31 23\n65535\n", rgb[..., 0].astype(np.uint16) * 257
                                                    + rgb[..., 1] % 200, big=True)),
    "pgm_maxval_1000": lambda rgb, p: p.write_bytes(_pnm(b"P5\n31 23\n1000\n", rgb[..., 0].astype(np.uint16) * 3,
                                                         big=True)),
    "plain_pbm": lambda rgb, p: p.write_bytes(_pnm(b"P1\n31 23\n", rgb[..., 0] > 128, plain=True)),
    "plain_pgm_maxval_15": lambda rgb, p: p.write_bytes(_pnm(b"P2\n31 23\n15\n", rgb[..., 1] // 17, plain=True)),
    "plain_ppm": lambda rgb, p: p.write_bytes(_pnm(b"P3\n31 23\n255\n", rgb, plain=True)),
    "pam_rgb_alpha": lambda rgb, p: p.write_bytes(_pam(np.concatenate([rgb, rgb[..., :1]], axis=2), 4, "RGB_ALPHA")),
    "pam_grey_alpha": lambda rgb, p: p.write_bytes(_pam(rgb[..., :2], 2, "GRAYSCALE_ALPHA")),
    "png_16_bit": lambda rgb, p: Image.fromarray(rgb[..., 2].astype(np.uint16) * 250).save(p, format="PNG"),
    "png_rgba": lambda rgb, p: Image.fromarray(np.concatenate([rgb, rgb[..., 1:2]], axis=2)).save(p, format="PNG"),
    "jpeg_exif_turned": lambda rgb, p: _exif_jpeg(rgb, p),
}


@pytest.mark.parametrize("name", sorted(KINDS))
def test_paths_give_the_tools_bins_for_every_kind(tool, system, rgb, tmp_path, name):
    path = tmp_path / name
    KINDS[name](rgb, path)
    for options, flags in [({}, []), ({"orientation": False}, ["--no-orientation"])]:
        line = subprocess.run([tool, "histogram", "--spec", SPEC, *flags, str(path)], capture_output=True,
                              text=True, check=True).stdout.strip()
        assert system.histogram(str(path), **options).to_text() == line, options


def test_exif_orientation_turns_the_picture_unless_told_not_to(system, rgb, tmp_path):
    path = tmp_path / "turned.jpg"
    _exif_jpeg(rgb, path)
    assert system.maps(path)[0].shape == (31, 23)
    assert system.maps(path, orientation=False)[0].shape == (23, 31)


def test_a_decoder_failure_names_the_file_and_prints_nothing_of_the_packages(system, rgb, tmp_path, capfd):
    Image.fromarray(rgb).save(tmp_path / "whole.png")
    data = (tmp_path / "whole.png").read_bytes()
    (tmp_path / "cut.png").write_bytes(data[:len(data) // 2])
    capfd.readouterr()
    with pytest.raises(ValueError, match="cut.png: cannot be decoded as PNG"):
        system.histogram(str(tmp_path / "cut.png"))
    out, err = capfd.readouterr()
    assert out == ""
    # libpng writes its own errors to standard error itself; nothing else may appear there.
    assert [line for line in err.splitlines() if not line.startswith("libpng")] == []


@pytest.mark.parametrize("spec, word", [
    ("Lx(nan,16)", "Lx"),
    ("Lx(2,16)+Lq(2,4)", "Lq"),
    ("Lx(2,0)", "Lx"),
    ("Lx(2,16,5,1)", "Lx"),
    ("", ""),
    ("Lx(2;16)", "unexpected character ';'"),
    # Twelve scales near the widest kernel, refused before their 3.1 GB of kernels are built.
    ("+".join("L(7.%02de12,1)" % i for i in range(12)), r"need 3\.1 GB; the bound is 500 MB"),
])
def test_bad_specifications_raise_the_parsers_reason(spec, word):
    with pytest.raises(ValueError, match=word):
        tesk.System(spec)


def test_ranges_are_read():
    system = tesk.System("Lx(2, 4, -8, 8) + L(1,2)")
    assert system.terms == [("Lx", 2.0, 4, -8.0, 8.0), ("L", 1.0, 2, 0.0, 255.0)]
    assert system.specification == "Lx(2,4,-8,8)+L(1,2)"
