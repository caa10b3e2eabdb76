"""Sets of joint histograms ("A ; B") through the package, against an oracle: each histogram
computed alone by a System of its own terms with the set's border, its keys moved up past the
histograms before it. And a grid's per-cell counts (cell_counts)."""
import numpy as np
import pytest
from scipy import sparse

import tesk
from conftest import SAMPLE, random_picture, same_histogram

SET = "Lx(1,4)+Ly(1,4) ; Lxx(2,3)+Lyy(2,3)+Lxy(2,3) ; Lx(1,6)"
PARTS = ["Lx(1,4)+Ly(1,4)", "Lxx(2,3)+Lyy(2,3)+Lxy(2,3)", "Lx(1,6)"]


def oracle(picture, border, keywords):
    """(keys, values, size, pixel_count, max_value) of the parts alone, one after the other."""
    keys, values, offset, largest = [], [], 0, -1.0
    pixels = None
    for part in PARTS:
        h = tesk.System(part).histogram(picture, border=border, **keywords)
        keys.append(h.keys + offset)
        values.append(h.values)
        offset += h.size
        pixels = h.pixel_count
        largest = max(largest, h.max_value)
    return np.concatenate(keys), np.concatenate(values), offset, pixels, largest


# Each case: the keywords given to the set's histogram and to each part's.
SET_KEYWORDS = {
    "counts": {},
    "normalized": {"normalize": True},
    "grid-power": {"grid": 3, "power": 0.5},
    "grid-cell-counts-power": {"grid": 2, "cell_counts": True, "power": 2},
    "border-normalized-power": {"border": 9, "normalize": True, "power": 0.25},
}


@pytest.mark.parametrize("case", sorted(SET_KEYWORDS))
def test_a_sets_histogram_is_each_histogram_alone_keys_moved_up(case):
    keywords = dict(SET_KEYWORDS[case])
    system = tesk.System(SET)
    border = keywords.pop("border", system.border)
    picture = random_picture(40, 52, 3, seed=4)
    h = system.histogram(picture, border=border, **keywords)
    keys, values, size, pixels, largest = oracle(picture, border, keywords)
    assert np.array_equal(h.keys, keys) and np.array_equal(h.values, values)
    assert (h.size, h.pixel_count, h.max_value) == (size, pixels, largest)
    # The dense row covers the set's keys, not a product of all its bins.
    assert h.to_sparse().shape == (1, size) and size < np.prod(system.bin_counts)
    # Another layout asked for between keeps this one's result.
    system.histogram(picture, grid=4, cell_counts=True)
    assert system.histogram(picture, border=border, **keywords).to_text() == h.to_text()


def test_a_sets_keys_name_their_histogram_cell_and_bins():
    system = tesk.System(SET)
    assert system.specification == "Lx(1,4)+Ly(1,4);Lxx(2,3)+Lyy(2,3)+Lxy(2,3);Lx(1,6)"
    assert system.joint_histograms == (("Lx(1,4)+Ly(1,4)", (4, 4)), ("Lxx(2,3)+Lyy(2,3)+Lxy(2,3)", (3, 3, 3)),
                                       ("Lx(1,6)", (6,)))
    assert tesk.System("Lx(1,4)").joint_histograms == (("Lx(1,4)", (4,)),)
    h = system.histogram(SAMPLE, grid=2)
    assert (h.size, h.cell_size) == (4 * (16 + 27 + 6), None)
    # Key 4 * 16 + 27 + 5: the second histogram's second cell, bins 2, 1, 0 of its three terms.
    key = 4 * 16 + 27 + 2 + 3 * 1
    assert (h.part(key), h.cell(key), h.bins(key)) == (1, 1, (2, 1, 0))
    last = h.size - 1
    assert (h.part(last), h.cell(last), h.bins(last)) == (2, 3, (5,))
    with pytest.raises(ValueError, match="0 .. 195"):
        h.bins(h.size)
    single = tesk.System("Lx(1,4)").histogram(SAMPLE, grid=2)
    assert (single.part(7), single.cell(7), single.bins(7)) == (0, 1, (3,))


# Each case: the call, and the words of its refusal.
REFUSALS = {
    "filter": (lambda: tesk.System(SET).histogram(SAMPLE, filter=0.01), ValueError,
               "filter does not go with a set of joint histograms"),
    "filter-many": (lambda: tesk.histograms([SAMPLE], SET, filter=0.01), ValueError,
                    "filter does not go with a set of joint histograms"),
    "empty histogram": (lambda: tesk.System("Lx(1,4);"), tesk.Error, "term 2"),
    "maps": (lambda: tesk.System(SET).maps(SAMPLE), ValueError, "not for a set"),
    "cell counts without a grid": (lambda: tesk.System("Lx(1,4)").histogram(SAMPLE, cell_counts=True), ValueError,
                                   "cell_counts goes with a grid"),
    "cell counts normalised": (lambda: tesk.histograms([SAMPLE], "Lx(1,4)", grid=2, normalize=True, cell_counts=True),
                               ValueError, "normalize does not go with cell_counts"),
    "cell counts not a flag": (lambda: tesk.System("Lx(1,4)").histogram(SAMPLE, grid=2, cell_counts=2), TypeError,
                               "cell_counts"),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_what_does_not_go_with_a_set_or_with_cell_counts_is_refused(case):
    call, kind, words = REFUSALS[case]
    with pytest.raises(kind, match=words):
        call()


def test_cell_counts_are_the_cells_before_normalising():
    system = tesk.System("Lx(1,4)+Ly(1,4)")
    picture = random_picture(37, 41, seed=2)
    counts = system.histogram(picture, grid=3, cell_counts=True)
    normalised = system.histogram(picture, grid=3)
    assert np.array_equal(counts.keys, normalised.keys)
    assert np.all(counts.values == np.round(counts.values)) and counts.values.sum() == counts.pixel_count
    # Each cell's counts over its own pixels are the normalised cell.
    cells = counts.keys // counts.cell_size
    for c in range(9):
        in_cell = counts.values[cells == c]
        assert np.array_equal(in_cell / in_cell.sum(), normalised.values[cells == c])
    assert same_histogram(system.histogram(picture, grid=3, power=0.5, cell_counts=False),
                          system.histogram(picture, grid=3, power=0.5))
    rows = tesk.histograms([picture, picture], "Lx(1,4)+Ly(1,4)", grid=3, cell_counts=True, jobs=2)
    assert np.array_equal(rows[1].toarray(), counts.to_sparse().toarray())


def test_many_pictures_of_a_set_are_the_parts_side_by_side():
    pictures = [random_picture(30 + 3 * i, 34, 3, seed=i) for i in range(5)] + [random_picture(5, 5)]
    border = tesk.System(SET).border
    with pytest.warns(RuntimeWarning, match="1 of 6 pictures failed"):
        rows = tesk.histograms(pictures, SET, grid=2, power=0.5, jobs=2)
        parts = [tesk.histograms(pictures, part, border=border, grid=2, power=0.5) for part in PARTS]
    expected = sparse.hstack(parts).tocsr()
    assert rows.shape == expected.shape and (rows != expected).nnz == 0
    assert [f.index for f in rows.failures] == [5]


def test_a_sets_ranges_are_each_histograms_fitted_alone():
    pictures = [random_picture(40, 44, seed=s) for s in range(3)]
    border = tesk.System(SET).border
    fitted = tesk.fit_ranges(pictures, SET, quantile=0.01)
    alone = [tesk.fit_ranges(pictures, part, border=border, quantile=0.01) for part in PARTS]
    assert fitted == ";".join(alone)
    # The fitted set is a set again, whose keys are those of the set without ranges.
    assert tesk.System(fitted).histogram(pictures[0]).size == tesk.System(SET).histogram(pictures[0]).size


def test_the_transformer_takes_a_set_and_names_each_column_by_its_histogram():
    pytest.importorskip("sklearn")
    from tesk.sklearn import HistogramTransformer

    pictures = [random_picture(36, 40, seed=s) for s in range(3)]
    transformer = HistogramTransformer("Lx(1,3)+Ly(1,2) ; Lxx(2,2)", grid=2, fit_ranges=0.01).fit(pictures)
    rows = transformer.transform(pictures)
    names = transformer.get_feature_names_out()
    assert rows.shape == (3, len(names)) == (3, 4 * (6 + 2)) == (3, transformer.n_features_out_)
    assert list(names[:7]) == ["h0_cell0_0:Lx0_Ly0", "h0_cell0_0:Lx1_Ly0", "h0_cell0_0:Lx2_Ly0",
                               "h0_cell0_0:Lx0_Ly1", "h0_cell0_0:Lx1_Ly1", "h0_cell0_0:Lx2_Ly1", "h0_cell0_1:Lx0_Ly0"]
    assert list(names[24:]) == [f"h1_cell{r}_{c}:Lxx{b}" for r in range(2) for c in range(2) for b in range(2)]
    # Every column's name says what its key means.
    h = tesk.System(transformer.specification_).histogram(pictures[0], grid=2)
    for key in h.keys:
        part, cell, bins = h.part(key), h.cell(key), h.bins(key)
        terms = tesk.System(h.specification).joint_histograms[part][0]
        kinds = [term.split("(")[0] for term in terms.split("+")]
        assert names[key] == f"h{part}_cell{cell // 2}_{cell % 2}:" + "_".join(
            f"{kind}{b}" for kind, b in zip(kinds, bins))
