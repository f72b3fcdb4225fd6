// The country outlines, compiled into the page and turned into GeoJSON once for its life.
import { feature } from 'topojson-client';
import type { Topology, GeometryCollection } from 'topojson-specification';
import type { FeatureCollection } from 'geojson';
import topology from 'world-atlas/countries-110m.json';

let countries: FeatureCollection | null = null;

export function worldCountries(): FeatureCollection {
  if (!countries) {
    const topo = topology as unknown as Topology<{ countries: GeometryCollection }>;
    countries = feature(topo, topo.objects.countries) as FeatureCollection;
  }
  return countries;
}
