// Opens each package given with the packaging reader of the Apache POI library and prints
// the core properties it finds through the package relationship, and how many custom
// properties parts the package relates: "title=<t> creator=<c> keywords=<k> custom=<n>".
import org.apache.poi.openxml4j.opc.OPCPackage;
import org.apache.poi.openxml4j.opc.PackageAccess;
import org.apache.poi.openxml4j.opc.PackageProperties;
import org.apache.poi.openxml4j.opc.PackageRelationship;
import org.apache.poi.openxml4j.opc.PackagingURIHelper;

public class CoreCheck {
  public static void main(String[] args) throws Exception {
    for (String file : args) {
      try (OPCPackage pkg = OPCPackage.open(file, PackageAccess.READ)) {
        PackageProperties p = pkg.getPackageProperties();
        int custom = 0;
        for (PackageRelationship r : pkg.getRelationshipsByType(
                 "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties")) {
          if (pkg.getPart(PackagingURIHelper.createPartName(r.getTargetURI())) != null) custom++;
        }
        System.out.println("title=" + p.getTitleProperty().orElse("") + " creator=" + p.getCreatorProperty().orElse("")
            + " keywords=" + p.getKeywordsProperty().orElse("") + " custom=" + custom);
      } catch (Exception e) {
        System.out.println("failed " + file + ": " + e);
      }
    }
  }
}
