"""Stand-in for the package's pandas compatibility module: `pd_Panel`, a small three-axis container, since
pandas 2 has no panel type."""
import pandas as pd

__all__ = ["pd_Panel"]


class pd_Panel:
    """Frames of fields by item: `panel[item]` is a frame of major-axis rows by minor-axis columns."""

    def __init__(self, frames, items, major_axis, minor_axis):
        self._frames = frames
        self.items = items
        self.major_axis = major_axis
        self.minor_axis = minor_axis

    @classmethod
    def from_dict(cls, data, orient="items"):
        """A panel of the frames in `data`. With `orient` "minor" the frames' columns become the items and the
        mapping's keys the minor axis; otherwise the keys are the items and the columns the minor axis."""
        keys = list(data)
        columns, major = pd.Index([]), pd.Index([])
        for number, key in enumerate(keys):
            frame = data[key]
            if number == 0:
                columns, major = frame.columns, frame.index
            else:
                columns = columns.append(frame.columns.difference(columns, sort=False))
                major = major.union(frame.index)
        if orient == "minor":
            frames = {
                column: pd.DataFrame({key: data[key][column] if column in data[key] else pd.Series(dtype=float)
                                      for key in keys}, index=major, columns=pd.Index(keys))
                for column in columns}
            return cls(frames, columns, major, pd.Index(keys))
        frames = {key: data[key].reindex(index=major, columns=columns) for key in keys}
        return cls(frames, pd.Index(keys), major, columns)

    def __getitem__(self, item):
        return self._frames[item]

    def __contains__(self, item):
        return item in self._frames

    def __len__(self):
        return len(self.items)

    @property
    def shape(self):
        return len(self.items), len(self.major_axis), len(self.minor_axis)

    def __repr__(self):
        return "<pd_Panel items={} major_axis={} minor_axis={}>".format(
            list(self.items), len(self.major_axis), list(self.minor_axis))
